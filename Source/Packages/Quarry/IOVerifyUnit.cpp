// The verified-write layer (bit 0x100), directly below the alignment unit.
//
// 1. Open forwards, attaches an IOVerifyUnit and takes the size from the
//    core file information; when that fails it closes what lies below and
//    frees its record, so a failed open leaves nothing open.
// 2. Write accepts only writes that start on a 1 MiB block boundary and
//    are whole blocks, unless they reach or pass the end (which then
//    grows). It forwards the write, syncs the data, drops the written
//    range from the system cache and reads every block back into an
//    aligned buffer through the read of the layer below: a read-back whose
//    Adler-32 (initial value 0) differs from the caller's bytes fails the
//    write. A block is pending from the moment its checksum is stored until
//    its read-back matches.
// 3. Size answers the record's end; set size cuts the checksum table to
//    the whole blocks that remain, stores the new end and forwards.
// 4. Read and the entries from seek on are not implemented (the next
//    layer's serve); flush forwards; close frees the record and forwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"

namespace {

namespace File = Corvalde::File;

constexpr std::size_t kReadBackAlignment = 4096;

void FreeRecord(IOUnit* unit)
{
    IOVerifyUnit* record = unit->verify;
    unit->verify = nullptr;
    if (record == nullptr) return;
    Corvalde::Memory::Free(record->groups);
    Corvalde::Memory::Free(record);
}

// The group of block, made when the table is too short.
IOVerifyUnit::Group& GroupOf(IOVerifyUnit& record, uint64_t block)
{
    const uint64_t group = block / IOVerifyUnit::kBlocksPerGroup;
    if (group >= record.groupCount) {
        uint64_t count = record.groupCount == 0 ? 1 : record.groupCount;
        while (count <= group) count *= 2;
        auto* groups = static_cast<IOVerifyUnit::Group*>(Corvalde::Memory::Reallocate(
            record.groups, count * sizeof(IOVerifyUnit::Group), 0, __FILE__, __LINE__, nullptr));
        std::memset(groups + record.groupCount, 0, (count - record.groupCount) * sizeof(IOVerifyUnit::Group));
        record.groups = groups;
        record.groupCount = static_cast<uint32_t>(count);
    }
    return record.groups[group];
}

constexpr uint32_t BitOf(uint64_t block)
{
    return 0x80000000u >> static_cast<uint32_t>(block % IOVerifyUnit::kBlocksPerGroup);
}

// Pushes the written range out of the system cache, so that the read-back
// comes from the device where the file system keeps such a cache.
bool SyncAndDrop(IOUnit* unit, uint64_t position, uint64_t count)
{
    if (unit->file == nullptr) return true;
    const int fd = unit->file->descriptor;
    if (fdatasync(fd) != 0) return false;
    posix_fadvise(fd, static_cast<off_t>(position), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
    return true;
}

}  // namespace

bool IOVerifyUnit::GetChecksum(uint64_t block, uint32_t& out) const
{
    const uint64_t group = block / kBlocksPerGroup;
    if (group >= groupCount) return false;
    out = groups[group].checksums[block % kBlocksPerGroup];
    return true;
}

bool IOVerifyUnit::IsPending(uint64_t block) const
{
    const uint64_t group = block / kBlocksPerGroup;
    return group < groupCount && (groups[group].pending & BitOf(block)) != 0;
}

bool IOVerifyUnit::Open(IOLayer* layer, IOParams* params)
{
    if (layer->lower == nullptr || !IOForward(layer, params)) return false;
    IOUnit* unit = params->unit;
    auto* record = static_cast<IOVerifyUnit*>(Corvalde::Memory::Allocate(sizeof(IOVerifyUnit), Corvalde::Memory::kZeroFill,
                                                                         __FILE__, __LINE__, nullptr));
    unit->verify = record;
    File::FileInfo info{};
    if (unit->file == nullptr || !File::GetFileInfo(unit->file, info) || info.size == UINT64_MAX) {
        FreeRecord(unit);
        IOParams close = IOMakeParams(kIOClose, unit);
        IOForward(layer, &close);
        return false;
    }
    record->start = 0;
    record->blockSize = kBlockSize;
    record->end = static_cast<int64_t>(info.size);
    return true;
}

bool IOVerifyUnit::Close(IOLayer* layer, IOParams* params)
{
    FreeRecord(params->unit);
    return IOForward(layer, params);
}

bool IOVerifyUnit::Write(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOVerifyUnit* record = unit->verify;
    if (record == nullptr) return false;
    const uint64_t position = params->position;
    const uint32_t count = params->count;
    const uint64_t start = static_cast<uint64_t>(record->start);
    const uint32_t blockSize = record->blockSize;
    if (position < start || (position - start) % blockSize != 0 || position > static_cast<uint64_t>(INT64_MAX)) return false;
    const uint64_t end = position + count;
    const bool reachesEnd = end >= static_cast<uint64_t>(record->end);
    if (!reachesEnd && count % blockSize != 0) return false;
    const unsigned char* data = static_cast<const unsigned char*>(params->buffer);
    if (!IOForward(layer, params)) return false;
    if (reachesEnd) record->end = static_cast<int64_t>(end);
    if (count == 0) return true;
    if (!SyncAndDrop(unit, position, count)) return false;

    void* readBack = nullptr;
    if (posix_memalign(&readBack, kReadBackAlignment, blockSize) != 0) Corvalde::Memory::OutOfMemoryHandler();
    bool ok = true;
    for (uint64_t offset = 0; offset < count; offset += blockSize) {
        const uint32_t length = static_cast<uint32_t>(count - offset < blockSize ? count - offset : blockSize);
        const uint64_t block = (position + offset - start) / blockSize;
        Group& group = GroupOf(*record, block);
        group.checksums[block % kBlocksPerGroup] = Corvalde::Hash::Adler32(data + offset, length, 0);
        group.pending |= BitOf(block);
        uint32_t moved = 0;
        // This record's read entry is the next read below.
        if (!IOUnitForwardRead(layer, unit, readBack, position + offset, length, &moved) || moved != length ||
            Corvalde::Hash::Adler32(readBack, length, 0) != group.checksums[block % kBlocksPerGroup]) {
            ok = false;
            break;
        }
        group.pending &= ~BitOf(block);
    }
    std::free(readBack);
    return ok;
}

bool IOVerifyUnit::Flush(IOLayer* layer, IOParams* params) { return IOForward(layer, params); }

bool IOVerifyUnit::GetInfo(IOLayer*, IOParams* params)
{
    const IOVerifyUnit* record = params->unit->verify;
    if (record == nullptr) return false;
    params->position = static_cast<uint64_t>(record->end);
    return true;
}

bool IOVerifyUnit::SetSize(IOLayer* layer, IOParams* params)
{
    IOVerifyUnit* record = params->unit->verify;
    if (record == nullptr || params->position > static_cast<uint64_t>(INT64_MAX)) return false;
    const int64_t size = static_cast<int64_t>(params->position);
    if (size != record->end) {
        const uint64_t kept = size > record->start ? static_cast<uint64_t>(size - record->start) / record->blockSize : 0;
        // Forget every block from the first one that no longer lies whole
        // inside the file.
        for (uint64_t group = kept / kBlocksPerGroup; group < record->groupCount; ++group) {
            Group& g = record->groups[group];
            const uint64_t first = group * kBlocksPerGroup;
            for (uint32_t k = 0; k < kBlocksPerGroup; ++k) {
                if (first + k < kept) continue;
                g.checksums[k] = 0;
                g.pending &= ~(0x80000000u >> k);
            }
        }
        record->end = size;
    }
    return IOForward(layer, params);
}

namespace {

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerVerify;
    layer.entries[IOEntryOf(kIOOpen)] = &IOVerifyUnit::Open;
    layer.entries[IOEntryOf(kIOClose)] = &IOVerifyUnit::Close;
    layer.entries[IOEntryOf(kIOWrite)] = &IOVerifyUnit::Write;
    layer.entries[IOEntryOf(kIOFlush)] = &IOVerifyUnit::Flush;
    layer.entries[IOEntryOf(kIOGetSize)] = &IOVerifyUnit::GetInfo;
    layer.entries[IOEntryOf(kIOSetSize)] = &IOVerifyUnit::SetSize;
    return layer;
}

}  // namespace

const IOLayer kIOVerifyLayer = MakeLayer();

uint32_t CountUnitsInRange(const IORange& range)
{
    const int64_t unit = range.unitSize;
    if (unit <= 0) return 4;
    const int64_t offset = static_cast<int64_t>(range.offset);
    const int64_t end = static_cast<int64_t>(range.offset + range.length);
    return static_cast<uint32_t>(end / unit - offset / unit + 4);
}
