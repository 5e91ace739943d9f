// A settable platform clock for the downloader's tests: while a FakeClock
// lives, the core's monotonic and wall clocks read its values, and only
// Advance moves them. One at a time per process.
#pragma once

#include <cstdint>

namespace Corvalde::Downloader::Testing {

class FakeClock {
public:
    // Starts at the given monotonic seconds and Unix wall seconds.
    explicit FakeClock(uint64_t monotonicSeconds = 1000, int64_t wallSeconds = 1709321400);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void AdvanceMilliseconds(uint64_t milliseconds);
    void AdvanceSeconds(uint64_t seconds) { AdvanceMilliseconds(seconds * 1000); }
};

}  // namespace Corvalde::Downloader::Testing
