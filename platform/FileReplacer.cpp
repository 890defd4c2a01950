#include "platform/FileReplacer.h"

#include "platform/FileSystem.h"
#include "platform/ReplaceableInstance.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ReplaceableInstance<FileReplacer> current;

} // namespace

bool FileReplacer::replace(const QString& source, const QString& target)
{
    const int err = renameOver(source, target);
    if (err == 0)
        return true;
    if (err != EXDEV)
        return false;
    QString temp;
    if (!copyToNewFile(source, QFileInfo(target).absolutePath(), &temp))
        return false;
    if (renameOver(temp, target) != 0) {
        removeFile(temp);
        return false;
    }
    // The new content is in place; a leftover source is only a stray work file.
    removeFile(source);
    return true;
}

int FileReplacer::renameOver(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // Over a regular file the two names are swapped and the old content
    // removed: a rename over an existing file makes ext4 write the whole new
    // file out at once, a wait of seconds for a large one.
    struct stat st;
    if (::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode)
        && ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        ::unlink(source.constData()); // a leftover is only a stray work file
        return 0;
    }
    if (::rename(source.constData(), target.constData()) == 0)
        return 0;
    return errno ? errno : EIO;
}

bool FileReplacer::copyToNewFile(const QString& source, const QString& folder, QString* created)
{
    const QString base = folder + QStringLiteral("/.") + QFileInfo(source).fileName() + QLatin1Char('.');
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = base + QString::number(QRandomGenerator::global()->generate(), 36);
        // Created exclusively, so nothing already there is reused or followed.
        errno = 0;
        if (FileSystem::instance()->copyFile(source, path)) {
            *created = path;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool FileReplacer::removeFile(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

FileReplacer* FileReplacer::instance()
{
    return current.get();
}

void FileReplacer::setInstance(FileReplacer* replacer)
{
    current.set(replacer);
}
