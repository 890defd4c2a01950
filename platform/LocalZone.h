#pragma once
#include <QDate>
#include <QTime>
#include <QtGlobal>

// Times on this machine's local clock (the service writes modification
// times so) as instants, without a look at the zone's file for each: while
// TZ is unset, glibc looks at /etc/localtime again on every mktime(), and
// Qt's local times call it several times for each one parsed. Here the
// zone's rules are loaded again at most once a second and read in memory.
class LocalZone {
public:
    // Whether date and time name one instant with no change of the zone's
    // offset within a day of it: *msecs is then that instant (since the
    // epoch), as mktime() and Qt's local time give it. Times near a change
    // (among them those a change skips or repeats) are left to the caller's
    // own conversion, which decides them as it always did.
    static bool toMSecsSinceEpoch(const QDate& date, const QTime& time, qint64* msecs);
    // Loads the zone's rules now (TZ or the zone's file changed).
    static void reload();
};
