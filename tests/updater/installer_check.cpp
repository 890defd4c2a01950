// The installer check in a process of its own, so its memory can be told
// apart from a test's:
//   nimbrel-installer-check sign <key file> <file>   appends the trailer of
//       the key (hex) in <key file> to <file>, read in pieces;
//   nimbrel-installer-check check <file>    copies <file> and checks it as
//       the updater does, then prints
//       "checked <0|1> peak-kib-before <n> peak-kib-after <n>".
#include "updater/CheckedInstaller.h"
#include "updater/InstallerSignature.h"
#include "updater/UpdaterConfig.h"

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// VmHWM of /proc/self/status, in KiB.
long peakKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "sign") {
        QFile keyFile(QString::fromLocal8Bit(argv[2]));
        const int fd = ::open(argv[3], O_RDWR | O_APPEND | O_CLOEXEC);
        if (!keyFile.open(QIODevice::ReadOnly) || fd < 0)
            return 1;
        const QByteArray trailer = InstallerSignature::trailerFor(fd, QByteArray::fromHex(keyFile.readAll().trimmed()));
        const bool ok = !trailer.isEmpty() && ::write(fd, trailer.constData(), size_t(trailer.size())) == trailer.size();
        ::close(fd);
        return ok ? 0 : 1;
    }
    if (argc == 3 && QByteArray(argv[1]) == "check") {
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 1;
        const long before = peakKib();
        CheckedInstaller checked;
        const bool ok = checked.take(fd, expectedSigner());
        std::printf("checked %d peak-kib-before %ld peak-kib-after %ld\n", ok ? 1 : 0, before, peakKib());
        ::close(fd);
        return 0;
    }
    return 2;
}
