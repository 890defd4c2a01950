#pragma once
#include <QString>
#include <QtGlobal>

// Facts about the volume a path lives on. Replaceable so tests can simulate
// a full disk or a network drive.
class VolumeInfo {
public:
    virtual ~VolumeInfo() = default;
    // Bytes available to this user on the volume holding path (or its nearest
    // existing ancestor); false when that cannot be read.
    virtual bool freeBytes(const QString& path, qint64* bytes) = 0;
    // False for network file systems and removable devices.
    virtual bool isFixed(const QString& path) = 0;
    // The device the path itself (links followed) lives on; false when it
    // cannot be read. Another number for the same folder means another disk
    // is mounted there, or none.
    virtual bool deviceId(const QString& path, quint64* device);

    static VolumeInfo* instance();
    // Test seam: nullptr restores the system implementation.
    static void setInstance(VolumeInfo* info);
};
