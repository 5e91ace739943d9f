/*
 * Reads the system clocks in nanoseconds, or a test source while one is set.
 */
#include "Platform/Clock.h"

#include <atomic>
#include <ctime>

namespace Corvalde::Platform {
namespace {

std::atomic<const ClockSource*> g_testSource{nullptr};

int64_t Read(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

uint64_t MonotonicNanoseconds()
{
    if (const ClockSource* s = g_testSource.load(std::memory_order_acquire)) return s->monotonicNanoseconds();
    return static_cast<uint64_t>(Read(CLOCK_MONOTONIC));
}

int64_t WallNanoseconds()
{
    if (const ClockSource* s = g_testSource.load(std::memory_order_acquire)) return s->wallNanoseconds();
    return Read(CLOCK_REALTIME);
}

TimeBase GetTimeBase()
{
    return {1, 1};
}

void SetClockForTesting(const ClockSource* source)
{
    // Pairs with the acquire loads, so a thread that sees the source also sees what was written to
    // it before this call; null brings back the system clocks.
    g_testSource.store(source, std::memory_order_release);
}

}  // namespace Corvalde::Platform
