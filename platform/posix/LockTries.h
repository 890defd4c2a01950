#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Locks another process may hold, and stop while holding, with a limit:
// flock and OFD locks have no timed form, so a wait is tries with a growing
// pause. tryOnce gives 0 when it took the lock, EWOULDBLOCK, EAGAIN or EINTR
// while someone else holds it, another errno value on failure. The result is
// 0, ETIMEDOUT once timeoutMs (negative: no limit) passed, or that failure.
template <class TryOnce> int takeWithin(int timeoutMs, TryOnce tryOnce)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    int pauseUs = 200;
    for (;;) {
        const int result = tryOnce();
        if (result != EWOULDBLOCK && result != EAGAIN && result != EINTR)
            return result;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return ETIMEDOUT;
        usleep(useconds_t(pauseUs));
        pauseUs = std::min(pauseUs * 2, 20000);
    }
}

// The whole file's flock, exclusive.
inline int flockWithin(int fd, int timeoutMs)
{
    return takeWithin(timeoutMs, [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

// One byte's lock of the open file description (released with its last
// descriptor, however the process ends); type F_WRLCK, F_RDLCK or F_UNLCK.
inline int byteLock(int fd, off_t byte, short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &range) == 0)
        return 0;
    return errno == EACCES ? EAGAIN : errno;
}

inline int byteLockWithin(int fd, off_t byte, int timeoutMs)
{
    return takeWithin(timeoutMs, [fd, byte] { return byteLock(fd, byte, F_WRLCK); });
}
