#include "updater/CheckedInstaller.h"

#include "updater/InstallerSignature.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAt(int fd, const char* data, size_t size, off_t at)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

// The first size bytes of from into to, a piece at a time; holes stay holes.
bool copyFile(int from, int to, off_t size)
{
    if (ftruncate(to, size) != 0)
        return false;
    char buffer[64 * 1024];
    for (off_t at = 0; at < size;) {
        off_t data = lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return true; // a hole to the end
        if (data < 0)
            data = at; // no hole information: everything is data
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        for (at = data; at < hole;) {
            const ssize_t n = pread(from, buffer, size_t(std::min<off_t>(off_t(sizeof buffer), hole - at)), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !writeAt(to, buffer, size_t(n), at))
                return false;
            at += n;
        }
    }
    return true;
}

} // namespace

CheckedInstaller::~CheckedInstaller()
{
    if (fd >= 0)
        ::close(fd);
}

bool CheckedInstaller::take(int download, const QString& folder, const QByteArray& publicKey)
{
    struct stat st;
    if (fd >= 0 || fstat(download, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int copy = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    if (copy < 0)
        return false;
    // Executing needs a file nobody has open for writing: the copy is read
    // through a read-only descriptor of its own, and the writable one goes.
    int readOnly = -1;
    if (copyFile(download, copy, st.st_size))
        readOnly = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(copy)).constData(), O_RDONLY | O_CLOEXEC);
    ::close(copy);
    if (readOnly < 0)
        return false;
    if (fchmod(readOnly, 0500) != 0 || !InstallerSignature::verify(readOnly, publicKey)) {
        ::close(readOnly);
        return false;
    }
    fd = readOnly;
    return true;
}

QString CheckedInstaller::program() const
{
    return fd < 0 ? QString() : QStringLiteral("/proc/self/fd/%1").arg(fd);
}

void CheckedInstaller::passDescriptor() const
{
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, 0);
}
