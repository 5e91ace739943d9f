#include "FakeClock.h"

#include <gtest/gtest.h>

#include "Corvalde/Sys/Time.h"

namespace Corvalde::Downloader::Testing {
namespace {

// The support's clock is what the core's clocks read while it lives.
TEST(DownloaderFakeClock, MovesOnlyWhenAdvanced)
{
    FakeClock clock(5000);
    const uint32_t seconds = Time::GetSeconds();
    const uint32_t milliseconds = Time::GetMilliseconds();
    EXPECT_EQ(seconds, 5000u);
    EXPECT_EQ(Time::GetSeconds(), seconds);
    clock.AdvanceMilliseconds(1500);
    EXPECT_EQ(Time::GetMilliseconds() - milliseconds, 1500u);
    clock.AdvanceSeconds(60);
    EXPECT_EQ(Time::GetSeconds(), 5061u);
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
