#include "DownloadProgressMeter.h"

#include <gtest/gtest.h>

#include "FakeClock.h"

namespace Corvalde::Downloader {
namespace {

constexpr uint32_t kUnknown = DownloadProgressMeter::kUnknown;

TEST(DownloadProgressMeter, RoundingTable)
{
    struct Case {
        uint32_t eta, shown;
    };
    for (const Case& c : {Case{29, 29}, Case{30, 30}, Case{31, 32}, Case{100, 100}, Case{125, 125}, Case{126, 125},
                          Case{127, 130}, Case{310, 315}, Case{307, 315}, Case{306, 300}, Case{615, 630}, Case{1845, 1860},
                          Case{1829, 1800}})
        EXPECT_EQ(RoundEstimate(c.eta), c.shown) << c.eta;
}

// Unknown before 2 MiB in the first minute and below 50 bytes per second;
// known after a minute even for small amounts.
TEST(DownloadProgressMeter, UnknownRules)
{
    Testing::FakeClock clock;
    DownloadProgressMeter idle(1000);
    EXPECT_EQ(idle.Estimate(), 0u);

    DownloadProgressMeter small(100000);
    small.Add(1000);
    clock.AdvanceSeconds(1);
    EXPECT_EQ(small.Estimate(), kUnknown);
    for (int i = 0; i < 60; ++i) {
        small.Add(1000);
        clock.AdvanceSeconds(1);
    }
    // About 1000 B/s with 39,000 bytes left.
    const uint32_t eta = small.Estimate();
    EXPECT_GE(eta, 36u);
    EXPECT_LE(eta, 46u);

    DownloadProgressMeter big(100000000);
    big.Add(3000000);
    clock.AdvanceSeconds(2);
    EXPECT_NE(big.Estimate(), kUnknown);

    DownloadProgressMeter slow(100000);
    slow.Add(100);
    clock.AdvanceSeconds(61);
    EXPECT_EQ(slow.Estimate(), kUnknown);

    DownloadProgressMeter done(100);
    done.Add(100);
    EXPECT_EQ(done.Estimate(), 0u);
}

// With step 60 a change below 240 s waits up to 10 s; with step 1 any
// change shows at once. A refund raises the estimate again.
TEST(DownloadProgressMeter, HoldsSmallChanges)
{
    Testing::FakeClock clock;
    auto feed = [&](DownloadProgressMeter& meter, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            meter.Add(12000);
            clock.AdvanceSeconds(1);
        }
    };
    DownloadProgressMeter slowOne(12000LL * 4000);
    feed(slowOne, 70);
    const uint32_t first = slowOne.Estimate();
    ASSERT_GT(first, 1800u);
    EXPECT_EQ(first % 60, 0u);
    // About two minutes more: held for 10 s, then shown.
    slowOne.Refund(slowOne.rate() * 120);
    feed(slowOne, 1);
    EXPECT_EQ(slowOne.Estimate(), first);
    feed(slowOne, 10);
    const uint32_t later = slowOne.Estimate();
    EXPECT_EQ(later, RoundEstimate(slowOne.raw()));
    EXPECT_GT(later, first);

    DownloadProgressMeter fastOne(12000 * 70 + 12000 * 20);
    feed(fastOne, 70);
    const uint32_t a = fastOne.Estimate();
    EXPECT_LE(a, 30u);
    EXPECT_EQ(a, fastOne.raw());
    feed(fastOne, 1);
    const uint32_t b = fastOne.Estimate();
    EXPECT_EQ(b, fastOne.raw());
    EXPECT_LT(b, a);
    fastOne.Refund(12000 * 5);
    const uint32_t c = fastOne.Estimate();
    EXPECT_EQ(c, fastOne.raw());
    EXPECT_GT(c, b);
}

}  // namespace
}  // namespace Corvalde::Downloader
