/*
 * Gives the program tree-level file work on top of the FileSystem singleton: removing files and
 * whole trees, copying and moving files and folders, probing folders, and telling the shell that
 * icons changed. Every function asks FileSystem::instance() afresh and keeps no state between
 * calls. Tree walks list a folder's entries in full through DirIterator's walk filter before
 * acting on any of them, so what they create or delete does not change the listing in use. Removal
 * never recurses through a link, while a copy follows links to folders and refuses one that leads
 * back into the copy.
 */
#include "data/FileOperations.h"

#include "data/DataLog.h"
#include "data/DirIterator.h"
#include "data/LocalFile.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"
#include "platform/FileSystem.h"
#include "platform/ShellChangeSink.h"
#include "platform/TickCount.h"
#include "platform/Trash.h"

#include <QDir>
#include <QList>
#include <cerrno>
#include <cstring>

namespace {

using Identity = FileSystem::Identity;

// One entry, without logging: a link or any non-folder is unlinked, a folder
// removed when empty.
bool removeEntry(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    const FileSystem::Attributes a = fs->attributes(path);
    if (a.link || !a.directory)
        return fs->removeFile(path);
    return fs->removeDirectory(path);
}

// The folders being copied from and to, so a link that leads back into the
// copy is refused instead of copied without end.
bool enterFolder(QList<Identity>& chain, const QString& source, const QString& target)
{
    FileSystem* fs = FileSystem::instance();
    Identity from, to;
    // Fails when either folder cannot be identified, or when the source is already in the chain as
    // an outer source or an outer target. Copying a folder into its own subfolder therefore stops
    // when the new target comes up as a source one level down.
    if (!fs->identity(source, &from) || chain.contains(from) || !fs->identity(target, &to))
        return false;
    chain << from << to;
    return true;
}

bool copyTree(const QString& source, const QString& target, QList<Identity>& chain)
{
    FileSystem* fs = FileSystem::instance();
    // The target is created first, so that it has an identity when enterFolder asks for one.
    if (!QDir().mkpath(fs->resolve(target)) || !enterFolder(chain, source, target))
        return false;
    // The listing removeAllFiles walks: what the copy leaves out, a move
    // would delete with the old folder (dot-files, shared-folder markers).
    QFileInfoList entries;
    {
        DirIterator it(fs->resolve(source), DirIterator::walkFilter());
        while (it.hasNext()) {
            it.next();
            entries << it.fileInfo();
        }
    }
    // A folder, or a link to one, is copied by recursion and a regular file by copyFile. Any other
    // entry is passed over without failing. The first failure ends the copy with false and leaves
    // what was already copied.
    for (const QFileInfo& entry : entries) {
        const QString to = target + QLatin1Char('/') + entry.fileName();
        // FIFOs, sockets, devices and dangling links hold nothing to copy.
        if (entry.isDir() ? !copyTree(entry.filePath(), to, chain)
                          : entry.isFile() && !copyFile(entry.filePath(), to))
            return false;
    }
    // Drops this level's source and target pair, so a sibling that leads to the same folder is not
    // refused for it.
    chain.resize(chain.size() - 2);
    return true;
}

} // namespace

bool isReparsePoint(const QFileInfo& info)
{
    return FileSystem::instance()->attributes(info.filePath()).link;
}

bool isDirectoryPath(const QString& path)
{
    return FileSystem::instance()->attributes(path).directory;
}

bool isDirectory(const QFileInfo& info)
{
    return isDirectoryPath(info.filePath());
}

bool canOpenExclusively(const QString& path)
{
    return FileSystem::instance()->canOpenExclusively(path);
}

QString reparseTarget(const QFileInfo& info)
{
    return FileSystem::instance()->linkTarget(info.filePath());
}

bool removeFile(const QString& path)
{
    qCInfo(lcData, "remove: %s", path.toUtf8().constData());
    if (removeEntry(path))
        return true;
    // Clear write protection and try once more. Only the owner's write bit:
    // a file that still cannot go must not be left writable for everyone.
    FileSystem* fs = FileSystem::instance();
    const QFileInfo info(fs->resolve(path));
    // Only an existing entry that is not a link has its permissions changed, and the owner's write
    // flags are added to the permissions it already has.
    if (info.exists() && !info.isSymLink())
        fs->setPermissions(path, info.permissions() | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    return removeEntry(path);
}

bool removeAllFiles(const QString& path, bool withFolder)
{
    FileSystem* fs = FileSystem::instance();
    if (withFolder) {
        // A plain file, a link or an already empty folder goes in this single step; only a folder
        // with content is walked.
        if (removeFile(path))
            return true;
        // Never through a link into what it points at.
        if (fs->attributes(path).link)
            return false;
    }
    // The entries are listed in full before any is removed, so deleting does not disturb the
    // iterator.
    QStringList entries;
    {
        DirIterator it(fs->resolve(path), DirIterator::walkFilter());
        while (it.hasNext())
            entries << it.next();
    }
    bool ok = true;
    // One failure does not stop the walk: every other entry is still tried, and the result is
    // false.
    for (const QString& entry : entries) {
        const FileSystem::Attributes a = fs->attributes(entry);
        if (a.directory && !a.link) {
            if (!removeAllFiles(entry, true)) {
                qCDebug(lcData, "removeAllFiles failed: %s", entry.toUtf8().constData());
                ok = false;
            }
        } else if (!removeFile(entry)) {
            qCDebug(lcData, "remove failed: %s", QFileInfo(entry).fileName().toUtf8().constData());
            ok = false;
        }
    }
    // The folder itself goes only when every entry went. With withFolder false the folder stays,
    // emptied.
    if (withFolder && ok)
        return removeFile(path);
    return ok;
}

void refreshShellIcons(const QString& folder, int startTick, int budgetMs)
{
    FileSystem* fs = FileSystem::instance();
    QList<FileSystem::Listed> entries;
    fs->listFolder(folder, &entries);
    for (const FileSystem::Listed& entry : std::as_const(entries)) {
        // Elapsed time is taken in unsigned 32-bit arithmetic, so a tick counter that wraps still
        // gives the right span: startTick 0xFFFFFFF0 and a current tick of 0x10 give 32 ms. The
        // whole recursion shares one budget, because startTick is passed down unchanged.
        if (int(quint32(tickCount()) - quint32(startTick)) >= budgetMs)
            break;
        const QString path = joinPath(folder, entry.name);
        // A link to a folder is entered as the folder.
        const bool isDir = entry.kind == FileSystem::Listed::Kind::Directory
                           || ((entry.kind == FileSystem::Listed::Kind::Link
                                || entry.kind == FileSystem::Listed::Kind::Unknown)
                               && fs->attributes(path).directory);
        // Ignored folders are not entered, and files are never recursed into.
        if (!isIgnoredName(entry.name, isDir) && isDir)
            refreshShellIcons(path, startTick, budgetMs);
    }
    // Each folder is reported after its subfolders, and still reported when the budget ran out
    // during its listing.
    ShellChangeSink::instance()->itemUpdated(QDir::toNativeSeparators(folder));
}

bool isEmptyForSync(const QString& folder)
{
    // A folder that does not exist counts as empty.
    if (!pathExists(folder))
        return true;
    DirIterator it(FileSystem::instance()->resolve(folder), DirIterator::walkFilter());
    while (it.hasNext()) {
        it.next();
        // The first entry that the naming rules do not ignore ends the walk with false.
        if (!isIgnoredName(it.fileName(), isDirectory(it.fileInfo())))
            return false;
    }
    return true;
}

bool canCreateFolderIn(const QString& path)
{
    FileSystem* fs = FileSystem::instance();
    // A missing path is tested by creating it, and the created folder stays.
    if (!fs->attributes(path).exists)
        return fs->makeDirectory(path);
    // Probes .check0 to .check9998, skipping names already taken, and removes the first probe
    // folder it manages to create. The result is false only after every name has failed.
    for (int n = 0; n < 9999; ++n) {
        const QString candidate = joinPath(path, QStringLiteral(".check%1").arg(n));
        if (fs->attributes(candidate).exists || !fs->makeDirectory(candidate))
            continue;
        fs->setFlag(candidate, FileSystem::Flag::Hidden, true);
        fs->removeDirectory(candidate);
        return true;
    }
    return false;
}

bool isSafePath(QString& path)
{
    // The caller's string is rewritten with native separators even when the answer is false.
    path = QDir::toNativeSeparators(path);
    if (path.isEmpty())
        return true;
    // Relative paths resolve against the current directory, and cleanPath folds . and .., so
    // '/usr/../etc' is judged as /etc.
    const QString p = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
    if (p == QLatin1String("/"))
        return false;
    static const char* const systemFolders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib64", "/boot",
                                                "/dev", "/proc", "/sys", "/run", "/var", "/opt"};
    for (const char* folder : systemFolders) {
        const QLatin1String f(folder);
        // A system folder matches itself and everything below it: '/usr/local' is refused because
        // the character after '/usr' is '/', while '/usrdata' passes. p.at is reached only when p
        // is longer than f, since p == f is tested first.
        if (p == f || (p.startsWith(f) && p.at(f.size()) == QLatin1Char('/')))
            return false;
    }
    return true;
}

bool moveToRecycleBin(const QString& path)
{
    return moveToTrash(FileSystem::instance()->resolve(path));
}

bool copyFile(const QString& source, const QString& target)
{
    return FileSystem::instance()->copyFile(source, target);
}

bool moveFile(const QString& source, const QString& target)
{
    // A folder, or a link to one, is renamed as a whole through LocalFile.
    if (isDirectoryPath(source))
        return LocalFile::rename(source, target);
    FileSystem* fs = FileSystem::instance();
    // Within one parent folder a single move is tried; otherwise the file is copied and then the
    // source is removed.
    if (QFileInfo(source).path() == QFileInfo(target).path())
        return fs->move(source, target) == FileSystem::MoveResult::Moved;
    if (!copyFile(source, target))
        return false;
    if (fs->removeFile(source))
        return true;
    // The source is still whole: one copy is enough.
    fs->removeFile(target);
    return false;
}

bool copyDirectory(const QString& source, const QString& target)
{
    QList<Identity> chain;
    // Each call starts with an empty chain and gives both paths '/' separators, the form the entry
    // paths are joined with below.
    return copyTree(QDir::fromNativeSeparators(source), QDir::fromNativeSeparators(target), chain);
}

bool renameByEngine(const QString& path, const QString& newPath)
{
    if (FileSystem::instance()->move(path, newPath) == FileSystem::MoveResult::Moved)
        return true;
    // The log carries the text of errno as it stands after the failed move.
    qCWarning(lcData, "rename error = %s", QString::fromLocal8Bit(std::strerror(errno)).toUtf8().constData());
    return false;
}
