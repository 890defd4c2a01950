#pragma once

// Milliseconds of a monotonic clock, wrapping at 32 bits; differences of two
// readings taken as a signed int are right across a wrap.
int tickCount();
