// The alignment unit (bit 0x80), above the verified-write layer.
//
// 1. It turns many small reads and writes into transfers of whole 16 MiB
//    blocks at block-aligned positions below (only the block at the end of
//    the stream may be shorter), keeping the four most recently used
//    blocks in its cache.
// 2. Partial blocks go through the cache; runs of whole blocks go straight
//    below, one block per call. A direct read first writes back the dirty
//    cached blocks it covers; a direct write first invalidates them.
// 3. A read whose last part ends exactly at the end of the stream reads
//    that part directly, unless its block is cached: a cached block may
//    hold data not yet written below.
// 4. Size answers the layer's own end; set size trims the cache and
//    forwards; flush and close write back every dirty block first; drop
//    caches frees the cache, losing what it had not written, and the stream
//    ends again where the data below ends.
// 5. Reads outside the stream fail with the range error (last file error
//    10). Where the stream runs past what was ever written below, reads
//    give zeros.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"

namespace {

using Corvalde::File::BlockCache;
constexpr uint32_t kEntries = IOAlignState::kCacheEntries;

bool RangeError()
{
    Corvalde::File::SetLastError(IOAlignUnit::kRangeError);
    Corvalde::Error::Push(IOAlignUnit::kRangeError, "IOAlignUnit::Read - Range Error", Corvalde::Error::kModuleFileLayer);
    return false;
}

uint64_t BlockStart(const IOAlignState& state, uint64_t position)
{
    return state.origin + (position - state.origin) / state.blockSize * state.blockSize;
}

// Reads length bytes from below. Bytes beyond what was ever written below
// read as zeros; a shortfall before that fails.
bool ReadBelow(IOLayer* layer, IOUnit* unit, const IOAlignState& state, unsigned char* out, uint64_t position,
               uint32_t length)
{
    uint32_t moved = 0;
    if (!IOUnitForwardRead(layer->lower, unit, out, position, length, &moved)) return false;
    if (moved == length) return true;
    if (position + moved < state.writtenEnd) return false;
    std::memset(out + moved, 0, length - moved);
    return true;
}

int32_t FindEntry(const IOAlignState& state, uint64_t position)
{
    if (state.cacheMemory == nullptr) return -1;
    for (uint32_t k = 0; k < kEntries; ++k)
        if (state.cache[k].position == position) return static_cast<int32_t>(k);
    return -1;
}

bool WriteBack(IOLayer* layer, IOUnit* unit, IOAlignState& state, BlockCache& entry)
{
    if (!entry.dirty || entry.position == BlockCache::kEmpty) return true;
    if (entry.position >= state.end) {
        entry.dirty = 0;
        return true;
    }
    const uint64_t stop = std::min<uint64_t>(state.end, entry.position + state.blockSize);
    uint32_t length = static_cast<uint32_t>(stop - entry.position);
    if (!state.shortTail) {
        std::memset(entry.data + length, 0, state.blockSize - length);
        length = state.blockSize;
    }
    if (!IOUnitForwardWrite(layer->lower, unit, entry.data, entry.position, length)) return false;
    state.writtenEnd = std::max(state.writtenEnd, entry.position + length);
    entry.dirty = 0;
    return true;
}

// In position order, so the file grows front to back.
bool WriteBackAll(IOLayer* layer, IOUnit* unit, IOAlignState& state)
{
    if (state.cacheMemory == nullptr) return true;
    uint32_t order[kEntries];
    for (uint32_t k = 0; k < kEntries; ++k) order[k] = k;
    std::sort(order, order + kEntries,
              [&](uint32_t a, uint32_t b) { return state.cache[a].position < state.cache[b].position; });
    bool ok = true;
    for (uint32_t k : order) ok = WriteBack(layer, unit, state, state.cache[k]) && ok;
    return ok;
}

void MoveToFront(IOAlignState& state, uint32_t index)
{
    const BlockCache entry = state.cache[index];
    for (uint32_t k = index; k > 0; --k) state.cache[k] = state.cache[k - 1];
    state.cache[0] = entry;
}

void FreeCache(IOAlignState& state)
{
    std::free(state.cacheMemory);
    state.cacheMemory = nullptr;
    for (auto& entry : state.cache) entry = BlockCache{BlockCache::kEmpty, 0, nullptr};
}

// The cached block at position (block-aligned), read in on a miss; null
// when a write-back or the read failed.
unsigned char* GetBlock(IOLayer* layer, IOUnit* unit, IOAlignState& state, uint64_t position, bool dirty)
{
    if (state.cacheMemory == nullptr) {
        void* memory = nullptr;
        if (posix_memalign(&memory, state.cacheAlignment, std::size_t(kEntries) * state.blockSize) != 0)
            Corvalde::Memory::OutOfMemoryHandler();
        state.cacheMemory = static_cast<unsigned char*>(memory);
        for (uint32_t k = 0; k < kEntries; ++k)
            state.cache[k] = BlockCache{BlockCache::kEmpty, 0, state.cacheMemory + std::size_t(k) * state.blockSize};
    }
    int32_t index = FindEntry(state, position);
    if (index < 0) {
        index = kEntries - 1;
        BlockCache& entry = state.cache[index];
        if (!WriteBack(layer, unit, state, entry)) return nullptr;
        entry.position = BlockCache::kEmpty;
        entry.dirty = 0;
        uint32_t length = 0;
        if (position + state.blockSize <= state.end)
            length = state.blockSize;
        else if (position < state.end)
            length = static_cast<uint32_t>(state.end - position);
        if (length != 0 && !ReadBelow(layer, unit, state, entry.data, position, length)) return nullptr;
        std::memset(entry.data + length, 0, state.blockSize - length);
        entry.position = position;
    }
    MoveToFront(state, static_cast<uint32_t>(index));
    state.cache[0].dirty |= dirty ? 1 : 0;
    return state.cache[0].data;
}

}  // namespace

bool IOAlignUnit::Open(IOLayer* layer, IOParams* params)
{
    if (!IOForward(layer, params)) return false;
    IOUnit* unit = params->unit;
    IOParams size = IOMakeParams(kIOGetSize, unit);
    if (!IOForward(layer, &size)) {
        IOParams close = IOMakeParams(kIOClose, unit);
        IOForward(layer, &close);
        return false;
    }
    auto* state = static_cast<IOAlignState*>(
        Corvalde::Memory::Allocate(sizeof(IOAlignState), Corvalde::Memory::kZeroFill, __FILE__, __LINE__, nullptr));
    state->origin = 0;
    state->end = size.position;
    state->writtenEnd = size.position;
    state->blockSize = kBlockSize;
    state->directWholeBlocks = 0;
    state->shortTail = 1;
    state->cacheAlignment = kCacheAlignment;
    state->writeThrough = 1;
    FreeCache(*state);
    unit->align = state;
    return true;
}

bool IOAlignUnit::Close(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOAlignState* state = unit->align;
    bool ok = true;
    if (state != nullptr) {
        ok = WriteBackAll(layer, unit, *state);
        FreeCache(*state);
        Corvalde::Memory::Free(state);
        unit->align = nullptr;
    }
    return IOForward(layer, params) && ok;
}

bool IOAlignUnit::Read(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOAlignState& state = *unit->align;
    uint64_t position = params->position;
    uint64_t count = params->count;
    params->count = 0;
    if (position < state.origin) return RangeError();
    if (count == 0) return true;
    if (position >= state.end) return position == state.end ? true : RangeError();
    count = std::min<uint64_t>(count, state.end - position);
    const uint32_t total = static_cast<uint32_t>(count);
    unsigned char* out = static_cast<unsigned char*>(params->buffer);
    const uint32_t blockSize = state.blockSize;

    const uint64_t first = BlockStart(state, position);
    if (position != first) {
        const unsigned char* block = GetBlock(layer, unit, state, first, false);
        if (block == nullptr) return false;
        const uint64_t n = std::min<uint64_t>(count, blockSize - (position - first));
        std::memcpy(out, block + (position - first), n);
        out += n;
        position += n;
        count -= n;
    }
    if (state.directWholeBlocks && state.shortTail && position + count == state.end && FindEntry(state, position) < 0) {
        if (count != 0 && !ReadBelow(layer, unit, state, out, position, static_cast<uint32_t>(count))) return false;
        params->count = total;
        return true;
    }
    if (count >= blockSize) {
        const uint64_t run = count / blockSize * blockSize;
        for (auto& entry : state.cache) {
            if (entry.position != BlockCache::kEmpty && entry.position >= position && entry.position < position + run &&
                !WriteBack(layer, unit, state, entry))
                return false;
        }
        for (uint64_t done = 0; done < run; done += blockSize) {
            if (!ReadBelow(layer, unit, state, out + done, position + done, blockSize)) return false;
        }
        out += run;
        position += run;
        count -= run;
    }
    if (count != 0) {
        const uint32_t rest = static_cast<uint32_t>(count);
        if (state.shortTail && position + rest == state.end && FindEntry(state, position) < 0) {
            if (!ReadBelow(layer, unit, state, out, position, rest)) return false;
        } else {
            const unsigned char* block = GetBlock(layer, unit, state, position, false);
            if (block == nullptr) return false;
            std::memcpy(out, block, rest);
        }
    }
    params->count = total;
    return true;
}

bool IOAlignUnit::Write(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOAlignState& state = *unit->align;
    uint64_t position = params->position;
    uint64_t count = params->count;
    if (position < state.origin || position > static_cast<uint64_t>(INT64_MAX) - count) return false;
    if (count == 0) return true;
    const unsigned char* in = static_cast<const unsigned char*>(params->buffer);
    const uint32_t blockSize = state.blockSize;

    const uint64_t first = BlockStart(state, position);
    if (position != first) {
        unsigned char* block = GetBlock(layer, unit, state, first, true);
        if (block == nullptr) return false;
        const uint64_t n = std::min<uint64_t>(count, blockSize - (position - first));
        std::memcpy(block + (position - first), in, n);
        in += n;
        position += n;
        count -= n;
        state.end = std::max(state.end, position);
    }
    if (count >= blockSize) {
        const uint64_t run = count / blockSize * blockSize;
        if (state.cacheMemory != nullptr) {
            for (int32_t k = kEntries - 1; k >= 0; --k) {
                const uint64_t at = state.cache[k].position;
                if (at != BlockCache::kEmpty && at >= position && at < position + run)
                    BlockCache::InvalidateEntry(state.cache, kEntries, static_cast<uint32_t>(k));
            }
        }
        if (!state.writeThrough && !WriteBackAll(layer, unit, state)) return false;
        const uint32_t step = state.directWholeBlocks ? static_cast<uint32_t>(std::min<uint64_t>(run, UINT32_MAX / blockSize * blockSize)) : blockSize;
        for (uint64_t done = 0; done < run; done += step) {
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(step, run - done));
            if (!IOUnitForwardWrite(layer->lower, unit, in + done, position + done, length)) return false;
            state.end = std::max(state.end, position + done + length);
            state.writtenEnd = std::max(state.writtenEnd, position + done + length);
        }
        in += run;
        position += run;
        count -= run;
    }
    if (count != 0) {
        unsigned char* block = GetBlock(layer, unit, state, position, true);
        if (block == nullptr) return false;
        std::memcpy(block, in, count);
        state.end = std::max(state.end, position + count);
    }
    return true;
}

bool IOAlignUnit::Flush(IOLayer* layer, IOParams* params)
{
    const bool written = WriteBackAll(layer, params->unit, *params->unit->align);
    return IOForward(layer, params) && written;
}

bool IOAlignUnit::GetSize(IOLayer*, IOParams* params)
{
    params->position = params->unit->align->end;
    return true;
}

bool IOAlignUnit::SetSize(IOLayer* layer, IOParams* params)
{
    IOAlignState& state = *params->unit->align;
    const uint64_t size = params->position;
    if (state.cacheMemory != nullptr) {
        const uint64_t holder = BlockStart(state, size);
        for (int32_t k = kEntries - 1; k >= 0; --k) {
            BlockCache& entry = state.cache[k];
            if (entry.position == BlockCache::kEmpty) continue;
            if (entry.position > holder)
                BlockCache::InvalidateEntry(state.cache, kEntries, static_cast<uint32_t>(k));
            else if (entry.position == holder)
                std::memset(entry.data + (size - holder), 0, state.blockSize - (size - holder));
        }
    }
    state.end = size;
    if (!IOForward(layer, params)) return false;
    // The file below now ends at the new size.
    state.writtenEnd = size;
    return true;
}

bool IOAlignUnit::DropCaches(IOLayer* layer, IOParams* params)
{
    if (IOAlignState* state = params->unit->align) {
        FreeCache(*state);
        // What the cache had not written is gone, and with it the growth
        // of the stream it alone held.
        state->end = state->writtenEnd;
    }
    IOForward(layer, params);
    return true;
}

namespace {

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerAlign;
    layer.entries[IOEntryOf(kIOOpen)] = &IOAlignUnit::Open;
    layer.entries[IOEntryOf(kIOClose)] = &IOAlignUnit::Close;
    layer.entries[IOEntryOf(kIORead)] = &IOAlignUnit::Read;
    layer.entries[IOEntryOf(kIOWrite)] = &IOAlignUnit::Write;
    layer.entries[IOEntryOf(kIOFlush)] = &IOAlignUnit::Flush;
    layer.entries[IOEntryOf(kIOGetSize)] = &IOAlignUnit::GetSize;
    layer.entries[IOEntryOf(kIOSetSize)] = &IOAlignUnit::SetSize;
    layer.entries[IOEntryOf(kIODropCaches)] = &IOAlignUnit::DropCaches;
    return layer;
}

}  // namespace

const IOLayer kIOAlignLayer = MakeLayer();
