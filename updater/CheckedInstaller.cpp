#include "updater/CheckedInstaller.h"

#include "updater/InstallerSignature.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Kernels with exec control for memory files want executability asked for;
// older ones refuse the flag, and every memory file is executable there.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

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

int sealableFile()
{
    const char* const name = "nimbrel-installer";
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    return fd >= 0 || errno != EINVAL ? fd : memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

} // namespace

CheckedInstaller::~CheckedInstaller()
{
    if (fd >= 0)
        ::close(fd);
}

bool CheckedInstaller::take(int download, const QByteArray& publicKey)
{
    struct stat st;
    if (fd >= 0 || fstat(download, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int copy = sealableFile();
    if (copy < 0)
        return false;
    // Sealed before the check: from here on no descriptor, however it was
    // opened, writes, truncates or grows it. Executing also needs a file
    // nobody has open for writing, so the copy is read through a read-only
    // descriptor of its own and the writable one goes.
    int readOnly = -1;
    if (copyFile(download, copy, st.st_size)
        && fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        readOnly = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(copy)).constData(), O_RDONLY | O_CLOEXEC);
    ::close(copy);
    if (readOnly < 0)
        return false;
    if (!InstallerSignature::verify(readOnly, publicKey)) {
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
