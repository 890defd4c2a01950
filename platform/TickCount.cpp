/*
 * Reads the monotonic clock and returns its milliseconds truncated to 32 bits.
 */
#include "platform/TickCount.h"

#include <QtGlobal>
#include <ctime>

int tickCount()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const quint64 ms = quint64(ts.tv_sec) * 1000u + quint64(ts.tv_nsec) / 1000000u;
    return int(quint32(ms));
}
