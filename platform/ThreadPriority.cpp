/*
 * Adds a priority-dependent step to the calling thread's nice value, capped at 19.
 */
#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void lowerCurrentThreadPriority(QThread::Priority priority)
{
    int increment = 0;
    switch (priority) {
    case QThread::IdlePriority:
    case QThread::LowestPriority:
        increment = 10;
        break;
    case QThread::LowPriority:
        increment = 5;
        break;
    default:
        return;
    }
    // On Linux the nice value is per thread, addressed by the thread id.
    const id_t tid = id_t(syscall(SYS_gettid));
    // getpriority can return -1 as a real nice value, so only a set errno marks failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0)
        return;
    // Example: current 12 plus 10 gives 22, clamped to 19.
    setpriority(PRIO_PROCESS, tid, qMin(current + increment, 19));
}
