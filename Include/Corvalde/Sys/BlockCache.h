// One cached block of a stream's block cache, and the order of the cache's
// entry array: entry 0 is the most recently used, the last entry is the one
// the next miss reuses.
#pragma once

#include <cstdint>

namespace Corvalde::File {

struct BlockCache {
    static constexpr uint64_t kEmpty = UINT64_MAX;

    uint64_t position;  // kEmpty marks an unused entry
    uint8_t dirty;      // 1 while the block holds data not yet written below
    unsigned char* data;

    // Moves entries[index] to the end of the count entries, shifting those
    // after it one place towards the front. An index that is already last,
    // or outside the array, changes nothing.
    static void MoveToEnd(BlockCache* entries, uint32_t count, uint32_t index);
    // Marks entries[index] empty and clean, then MoveToEnd, so that its
    // block is the next one reused.
    static void InvalidateEntry(BlockCache* entries, uint32_t count, uint32_t index);
};

}  // namespace Corvalde::File
