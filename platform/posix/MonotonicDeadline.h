#pragma once
#include <time.h>

// The moment timeoutMs from now on the monotonic clock, for the waits that
// take an absolute deadline (so interruptions do not stretch them).
inline timespec monotonicDeadline(int timeoutMs)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
