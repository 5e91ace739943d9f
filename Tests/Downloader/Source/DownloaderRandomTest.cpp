/*
 * Checks the random helpers, which draw from one shared generator. Seeding it makes draws and
 * shuffles repeat, so tests that need fixed results seed first.
 */
#include "DownloaderRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace Corvalde::Downloader {
namespace {

// Mixes single draws with a shuffle, so both must follow the seed.
TEST(DownloaderRandom, SeedMakesTheDrawsRepeat)
{
    auto draws = [] {
        std::vector<uint32_t> values;
        for (int i = 0; i < 32; ++i) values.push_back(RandomBelow(1000));
        std::vector<uint32_t> list = MakeIndexList(20);
        Shuffle(list);
        values.insert(values.end(), list.begin(), list.end());
        return values;
    };
    SeedRandomForTesting(7);
    const auto first = draws();
    SeedRandomForTesting(7);
    EXPECT_EQ(draws(), first);
    SeedRandomForTesting(8);
    EXPECT_NE(draws(), first);
}

TEST(DownloaderRandom, ValuesStayInTheirRanges)
{
    SeedRandomForTesting(1);
    std::set<int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const int32_t v = RandomInRange(-3, 4);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, 4);
        seen.insert(v);
        ASSERT_LT(RandomBelow(5), 5u);
    }
    // The upper bound is excluded: -3 to 3 are seven values, and 2000 draws reach them all.
    EXPECT_EQ(seen.size(), 7u);
    // The full 32-bit span does not overflow.
    for (int i = 0; i < 100; ++i) {
        // The width of this range does not fit a signed 32-bit number.
        const int32_t v = RandomInRange(INT32_MIN, INT32_MAX);
        ASSERT_LT(v, INT32_MAX);
    }
    // Empty ranges and lists give a plain value: 0, or the lower bound.
    EXPECT_EQ(RandomBelow(0), 0u);
    EXPECT_EQ(RandomInRange(5, 5), 5);
    EXPECT_EQ(RandomElement({}), 0u);
    EXPECT_EQ(RandomElement({42}), 42u);
}

TEST(DownloaderRandom, ShuffleIsAPermutation)
{
    EXPECT_EQ(MakeIndexList(4), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(MakeIndexList(0).empty());
    std::vector<uint32_t> list = MakeIndexList(100);
    Shuffle(list);
    EXPECT_NE(list, MakeIndexList(100));
    // Sorting brings back 0 to 99 only if no entry was lost or doubled.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, MakeIndexList(100));
}

}  // namespace
}  // namespace Corvalde::Downloader
