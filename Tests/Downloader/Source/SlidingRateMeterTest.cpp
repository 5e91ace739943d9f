#include "SlidingRateMeter.h"

#include <gtest/gtest.h>

#include "Corvalde/Sys/Time.h"
#include "FakeClock.h"

namespace Corvalde::Downloader {
namespace {

constexpr uint64_t kMs = 1000000ULL;

// One add of 1,000,000 bytes read later through the core clock: the whole
// amount while it is in the 8-s window, nothing once it left.
TEST(SlidingRateMeter, ReadThroughTheClock)
{
    struct Case {
        uint64_t readAfterMs;
        uint64_t windowed, rate;
    };
    for (const Case& c : {Case{4000, 1000000, 125000}, Case{7000, 1000000, 125000}, Case{9000, 0, 0}}) {
        Testing::FakeClock clock;
        SlidingRateMeter meter(400 * kMs, 20);
        meter.Add(Time::GetNanoseconds(), 1000000);
        clock.AdvanceMilliseconds(c.readAfterMs);
        meter.Rate();
        EXPECT_EQ(meter.windowed(), c.windowed) << c.readAfterMs;
        EXPECT_EQ(meter.rate(), c.rate) << c.readAfterMs;
    }
}

// An add 100 ms after a boundary, with the previous add in the bucket
// before, puts a quarter into the new bucket and the rest into the old.
TEST(SlidingRateMeter, AddOverABoundarySplitsByTime)
{
    SlidingRateMeter meter(400 * kMs, 20);
    const uint64_t start = 1000 * 400 * kMs;  // bucket 1000 begins
    meter.Add(start + 200 * kMs, 0);
    meter.Add(start + 500 * kMs, 4000);
    EXPECT_EQ(meter.bucket(1001), 1000u);
    EXPECT_EQ(meter.bucket(1000), 3000u);
    EXPECT_EQ(meter.total(), 4000u);

    // Two boundaries away: everything into the new bucket.
    meter.Add(start + 1300 * kMs, 800);
    EXPECT_EQ(meter.bucket(1003), 800u);
    EXPECT_EQ(meter.total(), 4800u);
}

TEST(SlidingRateMeter, ClearRateBucketsWrapsTheRing)
{
    uint64_t buckets[4] = {1, 2, 4, 8};
    EXPECT_EQ(ClearRateBuckets(3, 5, 4, buckets, 15), 4u);
    EXPECT_EQ(buckets[0], 0u);
    EXPECT_EQ(buckets[1], 0u);
    EXPECT_EQ(buckets[2], 4u);
    EXPECT_EQ(buckets[3], 0u);
}

}  // namespace
}  // namespace Corvalde::Downloader
