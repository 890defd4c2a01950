/*
 * Gives millisecond ticks from the monotonic clock, or a value set by hand while an override is
 * active.
 */
#include "shellext/shellcalls/TickCount.h"

#include <atomic>
#include <time.h>

namespace ShellCalls {

namespace {
std::atomic<bool> overridden{false};
std::atomic<std::uint32_t> overrideValue{0};
} // namespace

std::uint32_t tickCount()
{
    if (overridden)
        return overrideValue;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is computed in 64 bits and then truncated, so the 32-bit tick wraps instead of
    // overflowing.
    const unsigned long long ms = (unsigned long long)now.tv_sec * 1000ULL + (unsigned long long)now.tv_nsec / 1000000ULL;
    return std::uint32_t(ms);
}

void overrideTickCount(std::uint32_t now)
{
    overrideValue = now;
    // The value is stored before the flag, so a reader that sees the flag also gets the new value.
    overridden = true;
}

void advanceTickCount(std::uint32_t milliseconds)
{
    // This changes only the override value, which wraps modulo 2^32; it affects tickCount only
    // while the override is set.
    overrideValue += milliseconds;
}

void clearTickOverride()
{
    overridden = false;
}

} // namespace ShellCalls
