#include "net/FreeSpaceGauge.h"

#include "platform/VolumeInfo.h"

FreeSpaceGauge::FreeSpaceGauge(const QString& path, qint64 margin) : path(path), margin(margin) {}

bool FreeSpaceGauge::allows(qint64 bytes)
{
    if (!needsQuery(bytes))
        return true;
    known = VolumeInfo::instance()->freeBytes(path, &free);
    sinceQuery = 0;
    // As a difference, so byte counts near the type's end cannot wrap.
    return known && bytes <= free - margin;
}

void FreeSpaceGauge::wrote(qint64 bytes)
{
    free -= bytes;
    sinceQuery += bytes;
}
