#include "platform/LocalZone.h"

#include <atomic>
#include <ctime>

namespace {

constexpr qint64 reloadAfterNs = 1000000000;
// Wider than any two offsets of one zone lie apart (a day, where a zone
// crossed the date line), narrower than the closest two changes of any
// zone's offset (four days apart).
constexpr time_t margin = 27 * 3600;
constexpr qint64 unixEpochJulianDay = 2440588;

// When the rules were last loaded (monotonic clock); 0 before.
std::atomic<qint64> loadedAt{0};

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// localtime_r() reads the rules last loaded and loads none itself (but the
// first time).
void loadIfDue()
{
    const qint64 now = monotonicNs();
    qint64 at = loadedAt.load(std::memory_order_relaxed);
    if (at != 0 && now - at < reloadAfterNs)
        return;
    if (loadedAt.compare_exchange_strong(at, now))
        ::tzset();
}

bool offsetAt(time_t when, long* offset)
{
    tm local{};
    if (!::localtime_r(&when, &local))
        return false;
    *offset = local.tm_gmtoff;
    return true;
}

} // namespace

void LocalZone::reload()
{
    loadedAt.store(monotonicNs());
    ::tzset();
}

bool LocalZone::toMSecsSinceEpoch(const QDate& date, const QTime& time, qint64* msecs)
{
    if (!date.isValid() || !time.isValid())
        return false;
    loadIfDue();
    // The wall time read as if it were UTC; the instant lies one offset
    // from it.
    const time_t wall = time_t(date.toJulianDay() - unixEpochJulianDay) * 86400 + time.msecsSinceStartOfDay() / 1000;
    long guess = 0;
    long offset = 0;
    if (!offsetAt(wall, &guess) || !offsetAt(wall - guess, &offset))
        return false;
    const time_t instant = wall - offset;
    // One offset over the whole margin: the instant shows this wall time,
    // and no other instant does (another would lie within the margin).
    for (const time_t step : {-margin, -margin / 2, time_t(0), margin / 2, margin}) {
        long there = 0;
        if (!offsetAt(instant + step, &there) || there != offset)
            return false;
    }
    *msecs = qint64(instant) * 1000 + time.msec();
    return true;
}
