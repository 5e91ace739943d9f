#include "RateMeasure.h"

#include <gtest/gtest.h>

#include "FakeClock.h"

namespace Corvalde::Downloader {
namespace {

// One burst read through both windows: the short rate spreads it over 8 s,
// the long over 24 s, and both forget it once it left their window.
TEST(RateMeasure, ShortAndLongWindows)
{
    Testing::FakeClock clock;
    RateMeasure measure(20, 0);
    measure.Update(2400000);
    EXPECT_DOUBLE_EQ(measure.GetRateNoUpdate(), 300000.0);
    EXPECT_DOUBLE_EQ(measure.GetRate(1), 100000.0);
    EXPECT_DOUBLE_EQ(measure.GetRate(0), 300000.0);

    clock.AdvanceSeconds(10);
    EXPECT_DOUBLE_EQ(measure.GetRate(0), 0.0);
    EXPECT_DOUBLE_EQ(measure.GetRate(1), 100000.0);
    clock.AdvanceSeconds(20);
    EXPECT_DOUBLE_EQ(measure.GetRate(1), 0.0);
    EXPECT_EQ(measure.GetTotal(), 2400000u);
}

// t = seconds since rateSince (the fudge at first, at most maxRatePeriod
// later); the wait is t x short rate / rate - t, 0 at or above, at most 20.
TEST(RateMeasure, TimeUntilRate)
{
    struct Case {
        double maxRatePeriod, fudge;
        uint64_t advanceBeforeUpdate;
        double rate;
        uint32_t expected;
    };
    const Case cases[] = {
        {20, 5, 0, 100000, 0},  // equal to the short rate
        {20, 5, 0, 200000, 0},  // above
        {20, 5, 0, 50000, 5},   // 5 x 2 - 5
        {20, 5, 0, 80000, 1},   // 6.25 truncated to 6, minus 5
        {20, 5, 0, 1000, 20},   // 495, capped
        {20, 5, 0, 0, 20},      // no rate at all is as far as it gets
        {4, 2, 100, 50000, 4},  // rateSince moved up to now - 4
    };
    for (const Case& c : cases) {
        Testing::FakeClock clock;
        RateMeasure measure(c.maxRatePeriod, c.fudge);
        clock.AdvanceSeconds(c.advanceBeforeUpdate);
        measure.Update(800000);
        ASSERT_DOUBLE_EQ(measure.GetRateNoUpdate(), 100000.0);
        EXPECT_EQ(measure.TimeUntilRate(c.rate), c.expected) << c.rate << " after " << c.advanceBeforeUpdate;
    }
}

TEST(RateMeasure, ResetEmptiesTheMetersAndKeepsTheTotal)
{
    Testing::FakeClock clock;
    RateMeasure measure(20, 0);
    measure.Update(80000);
    measure.Reset();
    EXPECT_DOUBLE_EQ(measure.GetRate(0), 0.0);
    EXPECT_DOUBLE_EQ(measure.GetRate(1), 0.0);
    EXPECT_EQ(measure.GetTotal(), 80000u);
    measure.Update(8000);
    EXPECT_DOUBLE_EQ(measure.GetRateNoUpdate(), 1000.0);
}

}  // namespace
}  // namespace Corvalde::Downloader
