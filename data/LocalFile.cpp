#include "data/LocalFile.h"

#include "data/DirIterator.h"
#include "data/FileOperations.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

namespace {

using Identity = FileSystem::Identity;

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load();
}

bool copyEntry(const QString& source, const QString& target, const std::atomic<bool>* cancel,
               QList<Identity>& chain);

// The target folder exists; fills it. chain holds the folders being copied
// from and to, so a link that leads back into the copy stops it instead of
// copying without end.
bool copyFolderContents(const QString& source, const QString& target, const std::atomic<bool>* cancel,
                        QList<Identity>& chain)
{
    FileSystem* fs = FileSystem::instance();
    Identity from, to;
    if (!fs->identity(source, &from) || chain.contains(from) || !fs->identity(target, &to))
        return false;
    chain << from << to;
    DirIterator it(fs->resolve(source), DirIterator::walkFilter());
    while (it.hasNext()) {
        const QString entry = it.next();
        if (cancelled(cancel))
            return false;
        const FileSystem::Attributes a = fs->attributes(entry);
        // FIFOs, sockets, devices and dangling links hold nothing to copy.
        if (!a.directory && !a.regular)
            continue;
        if (!copyEntry(entry, joinPath(target, it.fileName()), cancel, chain))
            return false;
    }
    chain.resize(chain.size() - 2);
    return true;
}

bool copyEntry(const QString& source, const QString& target, const std::atomic<bool>* cancel,
               QList<Identity>& chain)
{
    FileSystem* fs = FileSystem::instance();
    if (source.isEmpty() || pathExists(target))
        return false;
    if (!fs->attributes(source).directory)
        return fs->copyFile(source, target, cancel);
    if (!fs->makeDirectory(target))
        return false;
    if (!copyFolderContents(source, target, cancel, chain)) {
        LocalFile(target).remove();
        return false;
    }
    setFileModifiedTime(target, QFileInfo(fs->resolve(source)).lastModified());
    return true;
}

} // namespace

QString LocalFile::nativeFileName() const
{
    return QDir::toNativeSeparators(fileName());
}

bool LocalFile::exists() const
{
    return FileSystem::instance()->attributes(fileName()).exists;
}

bool LocalFile::isReparsePoint() const
{
    return FileSystem::instance()->attributes(fileName()).link;
}

bool LocalFile::isDirectory() const
{
    return FileSystem::instance()->attributes(fileName()).directory;
}

bool LocalFile::remove()
{
    if (isDirectory())
        return removeAllFiles(fileName(), true);
    return removeFile(fileName());
}

bool LocalFile::copy(const QString& target, const std::atomic<bool>* cancel)
{
    QList<Identity> chain;
    return copyEntry(fileName(), target, cancel, chain);
}

bool LocalFile::copy(const QString& source, const QString& target, const std::atomic<bool>* cancel)
{
    return LocalFile(source).copy(target, cancel);
}

bool LocalFile::rename(const QString& target, const std::atomic<bool>* cancel)
{
    const QString source = fileName();
    if (source.isEmpty())
        return false;
    FileSystem* fs = FileSystem::instance();
    // A name that differs only in case resolves to the source itself; that
    // is a rename of the entry, not a clash with another one.
    const bool caseOnly = source != target && fs->resolve(target) == fs->resolve(source);
    if (!caseOnly && pathExists(target))
        return false;
    switch (fs->move(source, target)) {
    case FileSystem::MoveResult::Moved:
        unsetError();
        setFileName(target);
        return true;
    case FileSystem::MoveResult::OtherDevice:
        break;
    case FileSystem::MoveResult::Failed:
        return false;
    }
    const bool folder = isDirectory();
    if (!folder && !::canOpenExclusively(source))
        return false;
    if (!copy(target, cancel))
        return false;
    fs->setPermissions(target, QFileInfo(fs->resolve(source)).permissions());
    if (!remove()) {
        // A file that is still whole at the source needs no second copy; a
        // folder partly removed may have its only whole copy at the target.
        if (!folder && fs->attributes(source).exists)
            LocalFile(target).remove();
        return false;
    }
    unsetError();
    setFileName(target);
    return true;
}

bool LocalFile::rename(const QString& source, const QString& target, const std::atomic<bool>* cancel)
{
    return LocalFile(source).rename(target, cancel);
}
