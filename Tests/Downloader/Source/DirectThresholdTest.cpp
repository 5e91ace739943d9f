/*
 * Feeds the threshold logic with made-up rates and a hand-moved clock, so nothing is downloaded
 * and no test has to wait. Step keeps its samples from call to call and answers whether to change
 * the threshold and whether to pause. One Step begins sampling, and ten later Steps with accepted
 * spacing fill the ring, from which the mean and deviation are then read. MeanAndDeviation is also
 * checked on its own.
 */
#include "DirectThreshold.h"

#include <gtest/gtest.h>

namespace Corvalde::Downloader {
namespace {

TEST(DownloaderDirectThreshold, DeviationOfEqualAndAlternatingSamples)
{
    struct Case {
        std::array<uint32_t, 10> ring;
        uint32_t mean;
        uint32_t deviation;
    };
    // The deviation is the root of the mean squared distance. In the last row nine zeros lie 4e8
    // below the mean and one sample lies 3.6e9 above it, so the squares add up to 1.44e19, and a
    // tenth of that has the root 1.2e9. A plain mean of the distances would give 7.2e8.
    const Case cases[] = {
        {{5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}, 5000, 0},
        // Samples above the mean count by their distance, not wrapped.
        {{1000, 1020, 1000, 1020, 1000, 1020, 1000, 1020, 1000, 1020}, 1010, 10},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 4000000000u}, 400000000, 1200000000},
    };
    for (const Case& c : cases) {
        uint64_t sum = 0;
        for (const uint32_t s : c.ring)
            sum += s;
        uint32_t mean = 0;
        uint32_t deviation = 0;
        DirectThreshold::MeanAndDeviation(c.ring, sum, mean, deviation);
        EXPECT_EQ(mean, c.mean);
        EXPECT_EQ(deviation, c.deviation);
    }
}

TEST(DownloaderDirectThreshold, CapacityAboveThresholdRaisesIt)
{
    DirectThreshold state;
    const auto out = state.Step({.capacity = 2000000, .threshold = 1000000, .httpRate = 5, .downloadRate = 0, .nowMs = 0});
    EXPECT_TRUE(out.setThreshold);
    EXPECT_EQ(out.thresholdValue, 2000000u);
    EXPECT_FALSE(state.IsSampling());
}

TEST(DownloaderDirectThreshold, TenSamplesFillTheRingAndLowerTheThreshold)
{
    DirectThreshold state;
    DirectThreshold::Inputs in{.capacity = 500000, .threshold = 1000000, .httpRate = 100000,
                               .downloadRate = 400000.0, .nowMs = 1000};
    EXPECT_FALSE(state.Step(in).setThreshold);  // starts sampling
    EXPECT_TRUE(state.IsSampling());
    in.nowMs += 499;
    state.Step(in);  // too early: no sample
    in.nowMs -= 499;
    DirectThreshold::Outcome out;
    for (int i = 0; i < 10; ++i) {
        // Gaps alternate between 500 and 1999 ms, both of which must yield a sample: 499 is too
        // early, and a gap of 2000 ends sampling in the next test.
        in.nowMs += (i % 2) ? 1999 : 500;
        out = state.Step(in);
        EXPECT_EQ(state.IsFilled(), i == 9) << i;
    }
    EXPECT_EQ(state.GetMean(), 500000u);
    EXPECT_EQ(state.GetDeviation(), 0u);
    EXPECT_TRUE(out.setThreshold);
    EXPECT_EQ(out.thresholdValue, 500000u);
    EXPECT_TRUE(out.pause);
    // (100000 + 300000) / 12.5e6 s = 32 ms
    EXPECT_EQ(out.pauseMs, 32u);
}

TEST(DownloaderDirectThreshold, GapsAndIdleSourceStopSampling)
{
    DirectThreshold state;
    DirectThreshold::Inputs in{.capacity = 500000, .threshold = 1000000, .httpRate = 100000,
                               .downloadRate = 400000.0, .nowMs = 1000};
    state.Step(in);
    in.nowMs += 2000;
    state.Step(in);
    EXPECT_FALSE(state.IsSampling());
    state.Step(in);
    EXPECT_TRUE(state.IsSampling());
    in.httpRate = 0;
    state.Step(in);
    EXPECT_FALSE(state.IsSampling());
}

TEST(DownloaderDirectThreshold, SmallGapBetweenRatesStopsSamplingOnceFilled)
{
    DirectThreshold state;
    DirectThreshold::Inputs in{.capacity = 500000, .threshold = 1000000, .httpRate = 100000,
                               .downloadRate = 105000.0, .nowMs = 1000};
    state.Step(in);
    // The rates differ by 5000 here, against 300000 in the ring test, and no Step asks for a
    // pause, not even the tenth, which fills the ring.
    for (int i = 0; i < 10; ++i) {
        in.nowMs += 1000;
        EXPECT_FALSE(state.Step(in).pause);
    }
    EXPECT_TRUE(state.IsFilled());
    EXPECT_FALSE(state.IsSampling());
}

}  // namespace
}  // namespace Corvalde::Downloader
