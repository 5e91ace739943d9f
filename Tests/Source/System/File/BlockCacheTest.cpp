/*
 * Checks how operations on an array of block cache entries reorder it and what each entry carries
 * along. The tests start from the same four entries, apply an operation and compare the order of
 * positions, the dirty flags and the data pointers. The slices serve only as distinct addresses;
 * their bytes are not read.
 */
#include "Corvalde/Sys/BlockCache.h"

#include <gtest/gtest.h>

#include <vector>

using Corvalde::File::BlockCache;

namespace {

unsigned char gSlices[4][8];

// Four entries holding blocks 10, 20, 30, 40 (the first two dirty), each
// with its own data slice.
std::vector<BlockCache> FourEntries()
{
    return {{10, 1, gSlices[0]}, {20, 1, gSlices[1]}, {30, 0, gSlices[2]}, {40, 0, gSlices[3]}};
}

std::vector<uint64_t> Positions(const std::vector<BlockCache>& entries)
{
    std::vector<uint64_t> out;
    for (const BlockCache& e : entries) out.push_back(e.position);
    return out;
}

}  // namespace

TEST(BlockCache, MoveToEndShiftsTheRestForward)
{
    struct Case {
        uint32_t index;
        std::vector<uint64_t> order;
    };
    const Case cases[] = {
        {0, {20, 30, 40, 10}},
        {1, {10, 30, 40, 20}},
        {2, {10, 20, 40, 30}},
        {3, {10, 20, 30, 40}},  // already last
        {4, {10, 20, 30, 40}},  // outside the array
    };
    for (const Case& c : cases) {
        std::vector<BlockCache> entries = FourEntries();
        BlockCache::MoveToEnd(entries.data(), 4, c.index);
        EXPECT_EQ(Positions(entries), c.order) << "index " << c.index;
        // Entries move whole: each block keeps its data and dirty flag.
        for (const BlockCache& e : entries) {
            // Leads a block back to its starting slot: block 30 gives 30 / 10 - 1 = 2, so it must
            // still point at gSlices[2] and be unmodified.
            std::size_t slot = e.position / 10 - 1;
            EXPECT_EQ(e.data, gSlices[slot]);
            EXPECT_EQ(e.dirty, slot < 2 ? 1 : 0);
        }
    }
}

TEST(BlockCache, InvalidatingTheLastEntryChangesOnlyItsState)
{
    std::vector<BlockCache> entries = FourEntries();
    // Set first, so that the 0 found later can only come from the invalidation.
    entries[3].dirty = 1;
    BlockCache::InvalidateEntry(entries.data(), 4, 3);
    EXPECT_EQ(Positions(entries), (std::vector<uint64_t>{10, 20, 30, BlockCache::kEmpty}));
    EXPECT_EQ(entries[3].dirty, 0);
    EXPECT_EQ(entries[3].data, gSlices[3]);
    EXPECT_EQ(entries[0].dirty, 1);
}

TEST(BlockCache, InvalidatedFirstEntryIsReusedNext)
{
    std::vector<BlockCache> entries = FourEntries();
    BlockCache::InvalidateEntry(entries.data(), 4, 0);
    EXPECT_EQ(Positions(entries), (std::vector<uint64_t>{20, 30, 40, BlockCache::kEmpty}));
    EXPECT_EQ(entries[3].dirty, 0);
    // The emptied entry goes to the end together with its slice, so block 10's memory stays in the
    // array.
    EXPECT_EQ(entries[3].data, gSlices[0]);

    // With one entry there is nothing to shift, and it is emptied in place.
    BlockCache single{5, 1, nullptr};
    BlockCache::InvalidateEntry(&single, 1, 0);
    EXPECT_EQ(single.position, BlockCache::kEmpty);
    EXPECT_EQ(single.dirty, 0);
}
