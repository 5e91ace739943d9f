// The patch-detection layer (bit 0x200): on files whose flags say they may
// hold a patch (any bit of 0x00F00000).
//
// 1. Open forwards (the archived-file layer prepares the unit) and keeps
//    the open flags for the reopen. In an archive opened with flag 0x2000
//    it detects at once and the open has detection's result.
// 2. Read detects, then hands the read to the unit's current top, which
//    detection may have replaced.
// 3. Detection runs only while the unit's top record has bit 0x200. It
//    reads up to 256 bytes at the file's data position through the
//    archive's container: at least 8, the header length's third byte 0 and
//    the flags 0x80000000, or detection fails (and the read or open that
//    asked). Then the unit moves to the stack of its selector with 0x400 in
//    place of 0x200 (so a lock layer on top stays) and that stack gets an
//    open with the reopen flag and the header bytes.
// 4. Size and everything else are forwarded.
#include <cstring>
#include <new>

#include "IOLayers.h"
#include "Quarry/Archive.h"
#include "Quarry/PatchLayers.h"

namespace Corvalde::Quarry {

namespace {

Archive* TablesArchive(Archive* archive)
{
    while (archive != nullptr && archive->parent != nullptr) archive = archive->parent;
    return archive;
}

}  // namespace

bool DetectPatchFile(IOUnit* unit)
{
    if (unit == nullptr || unit->stack == nullptr) return false;
    if ((unit->stack->bits & kIOLayerPatchDetect) == 0) return true;
    Archive* tables = TablesArchive(unit->archive);
    if (tables == nullptr || tables->unit.unit == nullptr || unit->patched == nullptr) return false;

    uint8_t header[kDetectBytes] = {};
    const uint32_t want = unit->record.storedSize < kDetectBytes ? uint32_t(unit->record.storedSize) : kDetectBytes;
    uint32_t got = 0;
    if (!IOUnitReadAt(&tables->unit, header, unit->record.position, want, &got) || got < 8) return false;
    if (header[2] != 0 || ReadLE32(header + 4) != kPatchHeaderFlags) return false;

    const uint32_t selector = (unit->stack->bits & ~kIOLayerPatchDetect) | kIOLayerPatched;
    IOLayer* stack = System_Quarry::IOStackManager::GetStack(selector);
    if (stack == nullptr) return false;
    unit->stack = stack;
    IOParams open = IOMakeParams(kIOOpen, unit);
    open.flags = unit->patched->openFlags | kOpenReopen;
    open.path = unit->name;
    open.entry = &unit->record;
    open.index = int32_t(unit->tableIndex);
    open.buffer = header;
    open.count = got;
    return IOLayerDispatch(stack, &open);
}

}  // namespace Corvalde::Quarry

namespace {

using namespace Corvalde::Quarry;

// Undoes a successful open below: the handler and name of the archived-file
// layer go, the archive reference stays with the unit's constructor, which
// drops it when the open fails.
void UndoOpen(IOLayer* layer, IOUnit* unit)
{
    Archive* archive = unit->archive;
    unit->archive = nullptr;
    IOParams close = IOMakeParams(kIOClose, unit);
    IOForward(layer, &close);
    unit->archive = archive;
    delete unit->patched;
    unit->patched = nullptr;
}

bool Open(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    if (!IOForward(layer, params)) return false;
    if ((params->flags & kOpenReopen) != 0) return true;
    if (unit->patched == nullptr) {
        unit->patched = new (std::nothrow) IOPatchedFileState{};
        if (unit->patched == nullptr) {
            UndoOpen(layer, unit);
            return false;
        }
    }
    unit->patched->openFlags = params->flags;
    unit->patched->unit = unit;
    const Archive* archive = unit->archive;
    if (archive == nullptr || (archive->openFlags & uint32_t(ArchiveOpenFlags::RawPatchData)) == 0) return true;
    unit->patched->inConstructor = true;
    const bool detected = DetectPatchFile(unit);
    if (unit->patched != nullptr) unit->patched->inConstructor = false;
    if (detected) return true;
    // A failed move has already undone the open on the new stack.
    if ((unit->stack->bits & kIOLayerPatchDetect) != 0) UndoOpen(layer, unit);
    return false;
}

bool Close(IOLayer* layer, IOParams* params)
{
    delete params->unit->patched;
    params->unit->patched = nullptr;
    return IOForward(layer, params);
}

bool Read(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    if (!DetectPatchFile(unit)) {
        params->count = 0;
        return false;
    }
    return IOLayerDispatch(unit->stack, params);
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerPatchDetect;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    layer.entries[IOEntryOf(kIORead)] = &Read;
    return layer;
}

}  // namespace

const IOLayer kIOPatchDetectLayer = MakeLayer();
