// Monotonic and wall clock of the platform.
//
// The monotonic clock counts nanoseconds with a time base of 1/1; the wall
// clock counts nanoseconds since 1970-01-01 00:00:00 UTC. Tests replace both
// with a fake source.
#pragma once

#include <cstdint>

namespace Corvalde::Platform {

struct ClockSource {
    uint64_t (*monotonicNanoseconds)();
    int64_t (*wallNanoseconds)();
};

// Numerator and denominator that turn monotonic ticks into nanoseconds.
struct TimeBase {
    uint32_t numer;
    uint32_t denom;
};

uint64_t MonotonicNanoseconds();
int64_t WallNanoseconds();
TimeBase GetTimeBase();

// Installs a fake source for tests; null restores the system clocks. The
// source must outlive its installation.
void SetClockForTesting(const ClockSource* source);

}  // namespace Corvalde::Platform
