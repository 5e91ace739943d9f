/*
 * Covers the list of condition codes with the severity derived from it, and the check for a
 * stalled download. The list keeps codes in the order they were added. The stall check compares
 * the fake clock with a time and byte count kept in the status, and updates both when bytes
 * arrive.
 */
#include "DownloadStatus.h"

#include <gtest/gtest.h>

#include "FakeClock.h"

namespace Corvalde::Downloader {
namespace {

// Adding 15 again keeps its first place, removing an absent code does nothing, and a missing
// second code reads as 0.
TEST(DownloaderStatus, ConditionListKeepsOrderWithoutDuplicates)
{
    ConditionList set;
    EXPECT_EQ(set.Severity(), 1u);
    set.Add(15);
    set.Add(6);
    set.Add(15);
    EXPECT_EQ(set.Codes(), (std::vector<uint32_t>{15, 6}));
    EXPECT_EQ(set.First(), 15u);
    EXPECT_EQ(set.Second(), 6u);
    set.Remove(15);
    set.Remove(99);
    EXPECT_EQ(set.First(), 6u);
    EXPECT_EQ(set.Second(), 0u);
}

TEST(DownloaderStatus, SeverityTable)
{
    struct Case {
        std::vector<uint32_t> codes;
        uint32_t severity;
    };
    // The worst code decides: 1 alone gives 2, but 1 with 12 gives 3.
    const Case cases[] = {{{}, 1}, {{1}, 2}, {{4, 16}, 2}, {{6, 7}, 2}, {{8}, 3}, {{1, 12}, 3}, {{13}, 3}, {{17}, 3},
                          {{15}, 2}};
    for (const Case& c : cases) {
        ConditionList set;
        for (const uint32_t code : c.codes)
            set.Add(code);
        EXPECT_EQ(set.Severity(), c.severity) << (c.codes.empty() ? 0 : c.codes.back());
    }
}

TEST(DownloaderStatus, StalledAfterMoreThan359Seconds)
{
    Testing::FakeClock clock(10000);
    DownloadStatus status;
    status.stallTime = 10000;
    status.percent = 50.0f;
    EXPECT_FALSE(IsDownloadStalled(status));
    clock.AdvanceSeconds(359);
    EXPECT_FALSE(IsDownloadStalled(status));
    // Now 360 seconds have passed, the first value above 359.
    clock.AdvanceSeconds(1);
    EXPECT_TRUE(IsDownloadStalled(status));

    // New bytes restart the wait from now.
    status.downloaded = 4096;
    // The call itself stores the new count and time, 10000 + 360 = 10360.
    EXPECT_FALSE(IsDownloadStalled(status));
    EXPECT_EQ(status.stallDownloaded, 4096u);
    EXPECT_EQ(status.stallTime, 10360u);
    clock.AdvanceSeconds(360);
    EXPECT_TRUE(IsDownloadStalled(status));

    // A complete download never stalls.
    status.percent = 100.0f;
    EXPECT_FALSE(IsDownloadStalled(status));
}

}  // namespace
}  // namespace Corvalde::Downloader
