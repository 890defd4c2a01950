#pragma once
#include <cstdint>

namespace ShellCalls {

// Milliseconds on the monotonic clock, cut to 32 bits (it wraps after about
// 49.7 days, so intervals are taken as unsigned differences).
std::uint32_t tickCount();

// Test seam: while set, tickCount() gives the set value, which a test moves
// on by hand instead of sleeping.
void overrideTickCount(std::uint32_t now);
void advanceTickCount(std::uint32_t milliseconds);
void clearTickOverride();

} // namespace ShellCalls
