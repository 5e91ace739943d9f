/*
 * Replaces the platform clock source with two process-wide nanosecond counters, which a FakeClock
 * sets when it is built and moves only on request.
 */
#include "FakeClock.h"

#include <atomic>

#include "Corvalde/Sys/Time.h"
#include "Platform/Clock.h"

namespace Corvalde::Downloader::Testing {
namespace {

std::atomic<uint64_t> monotonicNs{0};
std::atomic<int64_t> wallNs{0};

uint64_t ReadMonotonic() { return monotonicNs.load(); }
int64_t ReadWall() { return wallNs.load(); }

const Platform::ClockSource kSource{ReadMonotonic, ReadWall};

}  // namespace

FakeClock::FakeClock(uint64_t monotonicSeconds, int64_t wallSeconds)
{
    // The counters are set before the source is installed, so the recalibration reads the new
    // start values.
    monotonicNs = monotonicSeconds * 1000000000ULL;
    wallNs = wallSeconds * 1000000000LL;
    Platform::SetClockForTesting(&kSource);
    Time::RecalibrateForTesting();
}

FakeClock::~FakeClock()
{
    Platform::SetClockForTesting(nullptr);
    Time::RecalibrateForTesting();
}

void FakeClock::AdvanceMilliseconds(uint64_t milliseconds)
{
    // Both clocks move by the same amount: 1500 ms adds 1,500,000,000 ns to each.
    monotonicNs += milliseconds * 1000000ULL;
    wallNs += static_cast<int64_t>(milliseconds) * 1000000LL;
}

}  // namespace Corvalde::Downloader::Testing
