// Reordering of the block cache's entry array. The cache's policy (when a
// block is read, written back or dropped) belongs to its owner; this file
// only keeps the use order.
#include "Corvalde/Sys/BlockCache.h"

#include "Corvalde/Sys/Buffer.h"

namespace Corvalde::File {

void BlockCache::MoveToEnd(BlockCache* entries, uint32_t count, uint32_t index)
{
    if (entries == nullptr || index >= count || index == count - 1) return;
    BlockCache moved = entries[index];
    Memory::Copy(&entries[index], &entries[index + 1], sizeof(BlockCache) * (count - index - 1));
    entries[count - 1] = moved;
}

void BlockCache::InvalidateEntry(BlockCache* entries, uint32_t count, uint32_t index)
{
    if (entries == nullptr || index >= count) return;
    entries[index].position = kEmpty;
    entries[index].dirty = 0;
    MoveToEnd(entries, count, index);
}

}  // namespace Corvalde::File
