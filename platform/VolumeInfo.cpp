#include "platform/VolumeInfo.h"

#include "platform/ReplaceableInstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace {

// A path that does not exist yet (a download target) is judged by the
// nearest folder above it that does.
QByteArray nearestExisting(const QString& path)
{
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        const QByteArray native = QFile::encodeName(p);
        struct stat st;
        if (::stat(native.constData(), &st) == 0)
            return native;
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            return QByteArray("/");
        p = parent;
    }
}

bool isNetworkFs(const QByteArray& path)
{
    struct statfs fs;
    if (::statfs(path.constData(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // nfs
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2/3
    case 0x517BUL:      // smb
    case 0x01021997UL:  // v9fs (9p)
    case 0x564C:        // ncp
    case 0x73757245UL:  // coda
    case 0x6B414653UL:  // afs
    case 0x5346414FUL:  // openafs
    case 0x47504653UL:  // gpfs
    case 0x0BD00BD0UL:  // lustre
    case 0x00C36400UL:  // ceph
        return true;
    case 0x65735546UL: { // FUSE: network only for the known remote types
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        if (!mounts.open(QIODevice::ReadOnly))
            return false;
        // Longest mount point that prefixes the path decides.
        QByteArray bestType;
        int bestLen = -1;
        const QList<QByteArray> lines = mounts.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() < 3)
                continue;
            const QByteArray mp = QByteArray(f[1]).replace("\\040", " ");
            const bool prefix = path == mp || mp == "/" ||
                                (path.startsWith(mp) && path.size() > mp.size() && path[mp.size()] == '/');
            if (prefix && mp.size() > bestLen) {
                bestLen = int(mp.size());
                bestType = f[2];
            }
        }
        static const char* remote[] = {"fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse",
                                       "fuse.davfs", "fuse.curlftpfs", "fuse.smbnetfs", "fuse.glusterfs"};
        for (const char* r : remote)
            if (bestType == r)
                return true;
        return false;
    }
    default:
        return false;
    }
}

bool isRemovableDevice(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return false;
    const QString dev = QStringLiteral("/sys/dev/block/%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
    QString node = QFileInfo(dev).canonicalFilePath();
    if (node.isEmpty())
        return false;
    // A partition's "removable" flag sits on its parent disk.
    for (int i = 0; i < 2 && !node.isEmpty(); ++i) {
        QFile f(node + QStringLiteral("/removable"));
        if (f.open(QIODevice::ReadOnly))
            return f.readAll().trimmed() == "1";
        node = QFileInfo(node).path();
    }
    return false;
}

class SystemVolumeInfo : public VolumeInfo {
public:
    bool freeBytes(const QString& path, qint64* bytes) override
    {
        struct statvfs vfs;
        // The path itself usually exists; the walk up is for targets that do
        // not yet. Callers check once per block, so one system call matters.
        if (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0 &&
            ::statvfs(nearestExisting(path).constData(), &vfs) != 0)
            return false;
        *bytes = qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
        return true;
    }
    bool isFixed(const QString& path) override
    {
        const QByteArray p = nearestExisting(path);
        return !isNetworkFs(p) && !isRemovableDevice(p);
    }
};

ReplaceableInstance<VolumeInfo, SystemVolumeInfo> current;

} // namespace

bool VolumeInfo::deviceId(const QString& path, quint64* device)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *device = quint64(st.st_dev);
    return true;
}

VolumeInfo* VolumeInfo::instance()
{
    return current.get();
}

void VolumeInfo::setInstance(VolumeInfo* info)
{
    current.set(info);
}
