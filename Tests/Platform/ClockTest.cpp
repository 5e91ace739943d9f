/*
 * Checks the monotonic and the wall clock, first against the system and then with a replaced
 * source.
 */
#include "Platform/Clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace Platform = Corvalde::Platform;

TEST(PlatformClock, MonotonicNeverGoesBack)
{
    uint64_t last = Platform::MonotonicNanoseconds();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = Platform::MonotonicNanoseconds();
        ASSERT_GE(now, last);
        last = now;
    }
    // A ratio of 1 to 1 means that ticks are already nanoseconds.
    EXPECT_EQ(Platform::GetTimeBase().numer, 1u);
    EXPECT_EQ(Platform::GetTimeBase().denom, 1u);
}

TEST(PlatformClock, WallClockIsUnixNanoseconds)
{
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    // Both sides are whole seconds, so a second may turn between the two readings.
    const int64_t wall = Platform::WallNanoseconds() / 1000000000;
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, before + 2);
}

TEST(PlatformClock, FakeSourceReplacesBothClocks)
{
    // Static, because the clock is given a pointer to it; null brings the system clocks back.
    static const Platform::ClockSource fake{[]() -> uint64_t { return 42; }, []() -> int64_t { return -7; }};
    Platform::SetClockForTesting(&fake);
    EXPECT_EQ(Platform::MonotonicNanoseconds(), 42u);
    EXPECT_EQ(Platform::WallNanoseconds(), -7);
    Platform::SetClockForTesting(nullptr);
    EXPECT_GT(Platform::WallNanoseconds(), 0);
}
