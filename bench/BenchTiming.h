#pragma once
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

// Wall-clock seconds one call of f takes.
template <typename F>
double seconds(F f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e9;
}

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its
// finished children (RUSAGE_CHILDREN) so far.
inline double cpuSeconds(int who)
{
    struct rusage u;
    if (::getrusage(who, &u) != 0)
        return 0;
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The median of a figure's rounds; 0 when there are none.
inline double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// One round of a figure: ours and the reference each once, ours first in
// even rounds, so that neither side always runs on the warmer machine.
// Stops at the first turn that returns false.
template <typename F>
bool bothSidesInTurn(int round, F turn)
{
    const bool oursFirst = round % 2 == 0;
    return turn(oursFirst) && turn(!oursFirst);
}

// The conditions a figure was taken in: cores and the load averages.
inline void printConditions(const char* when)
{
    QFile load(QStringLiteral("/proc/loadavg"));
    QByteArray averages = load.open(QIODevice::ReadOnly) ? load.readLine().trimmed() : QByteArray("unknown");
    std::printf("conditions %s: %u cores, load averages (1, 5, 15 min, runnable/all, last pid) %s\n", when,
                std::thread::hardware_concurrency(), averages.constData());
}
