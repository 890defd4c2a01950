#include "platform/FileReplacer.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

FileReplacer systemReplacer;
std::atomic<FileReplacer*> current{nullptr};

bool writeAll(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool copyContent(int in, int out)
{
    static constexpr ssize_t chunk = 1 << 20;
    QByteArray buffer(chunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buffer.constData(), n))
            return false;
    }
}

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
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return 0;
    return errno ? errno : EIO;
}

bool FileReplacer::copyToNewFile(const QString& source, const QString& folder, QString* created)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const QString base = folder + QStringLiteral("/.") + QFileInfo(source).fileName() + QStringLiteral(".");
    int out = -1;
    QString path;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        path = base + QString::number(QRandomGenerator::global()->generate(), 36);
        // O_EXCL: never reuse or follow anything already there.
        out = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        ::close(in);
        return false;
    }
    const bool copied = copyContent(in, out);
    ::close(in);
    const bool closed = ::close(out) == 0;
    if (!copied || !closed) {
        ::unlink(QFile::encodeName(path).constData());
        return false;
    }
    *created = path;
    return true;
}

bool FileReplacer::removeFile(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0;
}

FileReplacer* FileReplacer::instance()
{
    FileReplacer* r = current.load();
    return r ? r : &systemReplacer;
}

void FileReplacer::setInstance(FileReplacer* replacer)
{
    current.store(replacer);
}
