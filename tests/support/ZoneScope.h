/*
 * Sets TZ for one scope and, on destruction, restores whether it was set and its former value,
 * reloading the local zone after each change.
 */
#pragma once
#include "platform/LocalZone.h"

#include <QByteArray>
#include <QtGlobal>

// TZ set for a while (unset where empty), the zone's rules loaded anew.
class ZoneScope {
public:
    explicit ZoneScope(const QByteArray& zone) : had(qEnvironmentVariableIsSet("TZ")), before(qgetenv("TZ"))
    {
        if (zone.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        LocalZone::reload();
    }
    ~ZoneScope()
    {
        // A TZ that was set but empty is put back as set, not unset.
        if (had)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        LocalZone::reload();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    const bool had;
    const QByteArray before;
};
