// The checksum layer (bit 0x8): the CRC-32 and MD5 of the bytes that pass.
//
// 1. Open forwards; on success it creates the state, digesting what the
//    archive's checksum flags ask for (0x1 CRC-32, 0x4 MD5, both). A unit
//    without an archive (a compressor) makes both.
// 2. Read and write forward; on success the bytes moved are fed at the
//    position the operation used. Bytes must come in order: a range that
//    starts beyond what was fed is ignored, the part already fed skipped.
// 3. When the bytes fed reach the unit's file size, the final writes the
//    digests into the unit's block record and, for a unit of an archive,
//    stores that record at the unit's index. It never fails the operation.
// 4. Close frees the state and forwards. Everything else is forwarded.
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"
#include "Quarry/Archive.h"
#include "Quarry/PatchLayers.h"

namespace {

using Corvalde::Quarry::Archive;

void Final(IOUnit* unit, IOChecksumState& state)
{
    if (state.crc) unit->record.crc32 = state.crc32;
    if (state.digestMD5) Corvalde::Hash::MD5::Final(state.md5, unit->record.md5);
    Archive* archive = unit->archive;
    while (archive != nullptr && archive->parent != nullptr) archive = archive->parent;
    if (archive != nullptr) {
        Corvalde::Quarry::ArchiveLock hold(archive);
        if (hold) Corvalde::Quarry::SetBlockRecord(hold.get(), unit->tableIndex, unit->record);
    }
}

void Feed(IOUnit* unit, uint64_t position, const void* data, uint32_t count)
{
    IOChecksumState* state = unit->checksum;
    if (state == nullptr || count == 0 || position > state->fed) return;
    const uint64_t skip = state->fed - position;
    if (skip >= count) return;
    const auto* bytes = static_cast<const uint8_t*>(data) + skip;
    const uint32_t length = uint32_t(count - skip);
    if (state->crc) state->crc32 = Corvalde::Hash::CRC32(bytes, length, state->crc32);
    if (state->digestMD5) Corvalde::Hash::MD5::Update(state->md5, bytes, length);
    const bool wasShort = state->fed < unit->record.fileSize;
    state->fed += length;
    if (wasShort && state->fed >= unit->record.fileSize) Final(unit, *state);
}

bool Open(IOLayer* layer, IOParams* params)
{
    if (!IOForward(layer, params)) return false;
    IOUnit* unit = params->unit;
    if (unit->checksum != nullptr) return true;  // a reopen keeps the digests made so far
    auto* state = new (std::nothrow) IOChecksumState{};
    if (state == nullptr) {
        IOParams close = IOMakeParams(kIOClose, unit);
        IOForward(layer, &close);
        return false;
    }
    uint32_t flags = 0x1 | 0x4;
    if (unit->archive != nullptr) flags = unit->archive->checksumFlags;
    state->crc = (flags & 0x1) != 0;
    state->digestMD5 = (flags & 0x4) != 0;
    unit->checksum = state;
    return true;
}

bool Close(IOLayer* layer, IOParams* params)
{
    delete params->unit->checksum;
    params->unit->checksum = nullptr;
    return IOForward(layer, params);
}

// Read and write: the position is the operation's (for QFileWriteFile the
// unit position), taken before a layer below moves it.
bool Moved(IOLayer* layer, IOParams* params)
{
    const uint64_t position = params->position;
    if (!IOForward(layer, params)) return false;
    Feed(params->unit, position, params->buffer, params->count);
    return true;
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerChecksum;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    layer.entries[IOEntryOf(kIORead)] = &Moved;
    layer.entries[IOEntryOf(kIOWrite)] = &Moved;
    return layer;
}

}  // namespace

const IOLayer kIOChecksumLayer = MakeLayer();
