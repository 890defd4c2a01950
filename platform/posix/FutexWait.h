#pragma once
#include "platform/posix/MonotonicDeadline.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's wait on 32-bit words. A word in a mapping of several
// processes is waited on without FUTEX_PRIVATE_FLAG; past the end of a file
// cut short the kernel answers EFAULT instead of faulting.
namespace FutexWait {

inline long call(const void* word, int operation, unsigned value, const timespec* deadline)
{
    return syscall(SYS_futex, word, operation, value, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Wakes every waiter on a shared word; false when the kernel refused.
inline bool wakeShared(const void* word)
{
    return call(word, FUTEX_WAKE, INT_MAX, nullptr) >= 0;
}

// A word of this process that its own threads move to end a wait at once
// (a stop, or news about the objects' names).
using Poke = std::atomic<std::uint32_t>;
static_assert(sizeof(Poke) == 4, "the kernel waits on 32-bit words");

inline void poke(Poke& word)
{
    word.fetch_add(1);
    call(&word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

// A shared word and the value it was seen to hold.
struct Shared {
    const void* word;
    unsigned seen;
};

// Sleeps while every shared word holds what it was seen to hold and, when
// poke is given, the poke still holds pokeSeen, until deadline (absolute,
// monotonic; null: none). 0 when woken, EAGAIN when a word had moved
// already, ECANCELED when the poke moved, ETIMEDOUT, EINTR, or another errno
// value (EFAULT: a shared word's file was cut short).
inline int sleep(const Shared* words, std::size_t count, const Poke* pokeWord, std::uint32_t pokeSeen,
                 const timespec* deadline)
{
    if (count == 1 && !pokeWord) {
        if (call(words[0].word, FUTEX_WAIT_BITSET, words[0].seen, deadline) == 0)
            return 0;
        return errno;
    }
    futex_waitv waiters[4] = {};
    std::size_t used = 0;
    for (; used < count && used < 3; ++used) {
        waiters[used].val = words[used].seen;
        waiters[used].uaddr = reinterpret_cast<std::uintptr_t>(words[used].word);
        waiters[used].flags = FUTEX_32;
    }
    if (pokeWord) {
        waiters[used].val = pokeSeen;
        waiters[used].uaddr = reinterpret_cast<std::uintptr_t>(pokeWord);
        waiters[used].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        ++used;
    }
    const long woken = syscall(SYS_futex_waitv, waiters, used, 0, deadline, CLOCK_MONOTONIC);
    const bool poked = pokeWord && pokeWord->load() != pokeSeen;
    if (woken >= 0)
        return poked ? ECANCELED : 0;
    if (errno != ENOSYS)
        return errno == EAGAIN && poked ? ECANCELED : errno;
    // An older kernel: the first word is slept on, and the others and the
    // poke are looked at at least once a second.
    const timespec soon = monotonicDeadline(1000);
    const bool sooner = !deadline || soon.tv_sec < deadline->tv_sec
        || (soon.tv_sec == deadline->tv_sec && soon.tv_nsec < deadline->tv_nsec);
    if (call(words[0].word, FUTEX_WAIT_BITSET, words[0].seen, sooner ? &soon : deadline) == 0)
        return 0;
    if (pokeWord && pokeWord->load() != pokeSeen)
        return ECANCELED;
    if (errno == ETIMEDOUT && sooner)
        return EINTR;
    return errno;
}

inline int sleep(const void* shared, unsigned seen, const Poke* pokeWord, std::uint32_t pokeSeen,
                 const timespec* deadline)
{
    const Shared word{shared, seen};
    return sleep(&word, 1, pokeWord, pokeSeen, deadline);
}

// A sleep on the poke alone, for a thread with nothing shared to wait on.
inline void sleepOnPoke(const Poke& pokeWord, std::uint32_t pokeSeen, const timespec* deadline)
{
    call(&pokeWord, FUTEX_WAIT_BITSET_PRIVATE, pokeSeen, deadline);
}

} // namespace FutexWait
