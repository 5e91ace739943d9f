// The patched-file layer (bit 0x400): a patch file read as its result.
//
// 1. Open with the header bytes (after detection): the unit's data moves
//    past the 28-byte header and its file size becomes the patch size, so
//    the layers below read the patch data. Unless the archive was opened
//    with flag 0x2000, the base file is found and opened (and detected in
//    turn, so a base that is itself a patch becomes a patched file).
// 2. Open without header bytes (a new patch file being written) forwards
//    and makes an empty writing state. The first write must hold the
//    patch's "PTCH" and "MD5_" chunks; the handlers below place the data 28
//    bytes after its start. Close first flushes the layers below (finishing
//    the stored data), then writes the 28-byte header in front of it and
//    stores the record of the patched result.
// 3. A failed open closes what the stack below had open and leaves the unit
//    on a stack where every operation fails (keeping a lock layer, whose
//    mutex the caller may hold).
// 4. Size: the patch size with flag 0x2000, else the patched size.
// 5. Read: with flag 0x2000 forwarded. Otherwise clipped to the patched
//    size; the first read builds the patched data (a whole-file read
//    straight into the caller's buffer, any other into a buffer kept until
//    close) and later reads copy from it.
// 6. Building goes down the chain of bases to the first that is no patch
//    file, reads it whole and applies the patches deepest first. Each patch
//    is checked before it is applied (source size and digest, target size)
//    and its result after (the "MD5_" target digest), so a damaged base
//    never yields wrong data as success. With the library's own applier
//    both digests are taken beside the transform (VerifyAndApply) rather
//    than in passes of their own. Then the patched-data hook runs.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"
#include "Patch/Bsdiff.h"
#include "Patch/Patch.h"
#include "Quarry/Archive.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/PatchLayers.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

std::atomic<PatchApplyHookFunction> PatchApplyHook{&Patch::ApplyPatchFromBuffer};

}  // namespace Corvalde::Quarry

namespace {

using namespace Corvalde::Quarry;
namespace Memory = Corvalde::Memory;

constexpr uint32_t kReadPiece = 1u << 30;
constexpr uint32_t kStoredModeMask = 0x0000FF00;  // no bit: the stored bytes are the data

bool IsRawArchive(const IOUnit* unit)
{
    return unit->archive != nullptr && (unit->archive->openFlags & uint32_t(ArchiveOpenFlags::RawPatchData)) != 0;
}

// The record of a unit's stack that holds the patched-file layer.
IOLayer* PatchedRecord(IOUnit* unit)
{
    IOLayer* record = unit->stack;
    if (record == nullptr || (record->bits & kIOLayerPatched) == 0) return nullptr;
    while (record->lower != nullptr && (record->lower->bits & kIOLayerPatched) != 0) record = record->lower;
    return record;
}

void FreeState(IOPatchedFileState* state)
{
    if (state == nullptr) return;
    if (state->base != nullptr) QFileCloseFile(state->base);
    Memory::Free(state->patched);
    delete state;
}

void Fail(const char* format, const char* text, const IOUnit* unit)
{
    SetLastErrorText(QFILE_ERROR_FILE_INVALID, format, text, unit->name != nullptr ? unit->name : "");
}

bool FailedOpen(IOLayer* layer, IOUnit* unit)
{
    const bool inConstructor = unit->patched != nullptr && unit->patched->inConstructor;
    // The constructor drops its archive reference itself when the open fails.
    Archive* archive = unit->archive;
    if (inConstructor) unit->archive = nullptr;
    IOParams close = IOMakeParams(kIOClose, unit);
    IOForward(layer, &close);
    unit->archive = inConstructor ? archive : nullptr;
    FreeState(unit->patched);
    unit->patched = nullptr;
    IOLayer* dead = System_Quarry::IOStackManager::GetStack(unit->stack->bits & kIOLayerLock);
    if (dead != nullptr) unit->stack = dead;
    return false;
}

bool Open(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    if (params->buffer == nullptr) {
        if (!IOForward(layer, params)) return false;
        if (unit->patched == nullptr) unit->patched = new (std::nothrow) IOPatchedFileState{};
        if (unit->patched == nullptr) return FailedOpen(layer, unit);
        unit->patched->writing = true;
        unit->patched->unit = unit;
        return true;
    }
    IOPatchedFileState* state = unit->patched;
    const auto* header = static_cast<const uint8_t*>(params->buffer);
    if (state == nullptr || params->count < kPatchHeaderSize || unit->record.storedSize < kPatchHeaderSize)
        return FailedOpen(layer, unit);
    state->patchSize = ReadLE32(header + 8);
    state->patchedSize = unit->record.fileSize;
    state->initialPosition = unit->record.position;
    state->raw = IsRawArchive(unit);
    // Stored plainly, the patch cannot be longer than what follows the header.
    if ((unit->record.flags & kStoredModeMask) == 0 && state->patchSize > unit->record.storedSize - kPatchHeaderSize)
        return FailedOpen(layer, unit);
    unit->record.position += kPatchHeaderSize;
    unit->record.storedSize -= kPatchHeaderSize;
    unit->record.fileSize = state->patchSize;
    // The archived-file layer rebuilds its handler over the moved data.
    if (!IOForward(layer, params)) return FailedOpen(layer, unit);
    state->ready = true;
    if (state->raw) return true;
    if (!OpenPatchBase(unit, layer->lower, state->patchSize, &state->base)) return FailedOpen(layer, unit);
    return true;
}

bool Write(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOPatchedFileState* state = unit->patched;
    if (state == nullptr || !state->writing) return IOForward(layer, params);
    if (!state->seen) {
        uint32_t sourceSize = 0;
        uint8_t digests[32];
        if (params->position != 0 ||
            !Corvalde::Patch::ReadPatchSizes(params->buffer, params->count, sourceSize, state->targetSize) ||
            !Corvalde::Patch::ReadPatchDigests(params->buffer, params->count, digests)) {
            Fail("%s - %s", "QFileWriteFile - the first write holds no patch chunks", unit);
            return false;
        }
        std::memcpy(state->targetMD5, digests + 16, 16);
    }
    const uint64_t position = params->position;
    const uint32_t count = params->count;
    const void* bytes = params->buffer;
    if (!IOForward(layer, params)) return false;
    state->seen = true;
    // Writes are sequential; the part of a range already digested is skipped.
    if (position + count > state->written && position <= state->written) {
        const uint64_t skip = state->written - position;
        Corvalde::Hash::MD5::Update(state->dataMD5, static_cast<const uint8_t*>(bytes) + skip, count - skip);
        state->written = position + count;
    }
    return true;
}

// Its own entry, so that a flush always sits at this record for the close.
bool Flush(IOLayer* layer, IOParams* params) { return IOForward(layer, params); }

// Writes the header of a finished patch file and stores its record.
bool FinishWrittenPatch(IOLayer* layer, IOUnit* unit)
{
    IOPatchedFileState* state = unit->patched;
    Archive* a = unit->archive;
    while (a != nullptr && a->parent != nullptr) a = a->parent;
    // Dispatched at this record: an entry of a layer without its own moves
    // up the stack, so what sits here (this layer's forwarding flush or the
    // one moved up into its place) flushes the layers below.
    IOParams flush = IOMakeParams(kIOFlush, unit);
    if (!IOLayerDispatch(layer, &flush)) return false;
    BlockRecord& r = unit->record;
    if (a == nullptr) return true;
    if (r.position == ~uint64_t(0) || r.position < a->archiveStart + kPatchHeaderSize || state->written > UINT32_MAX ||
        r.storedSize > UINT32_MAX - kPatchHeaderSize)
        return false;
    uint8_t header[kPatchHeaderSize];
    WriteLE32(header, kPatchHeaderSize);
    WriteLE32(header + 4, kPatchHeaderFlags);
    WriteLE32(header + 8, uint32_t(state->written));
    Corvalde::Hash::MD5::Final(state->dataMD5, header + 12);
    const uint64_t at = r.position - kPatchHeaderSize;
    if (!IOUnitWriteAt(&a->unit, header, at, kPatchHeaderSize)) return false;
    r.position = at;
    r.storedSize += kPatchHeaderSize;
    r.fileSize = state->targetSize;
    std::memcpy(r.md5, state->targetMD5, 16);
    // The CRC-32 the layer above made covers the patch data, not the result.
    r.crc32 = 0;
    r.deltaFlag = 1;
    ArchiveLock hold(a);
    return hold && SetBlockRecord(hold.get(), unit->tableIndex, r);
}

void DropUnwrittenPatch(IOLayer* layer, IOUnit* unit)
{
    Archive* a = unit->archive;
    while (a != nullptr && a->parent != nullptr) a = a->parent;
    IOParams flush = IOMakeParams(kIOFlush, unit);
    IOLayerDispatch(layer, &flush);
    if (a == nullptr || unit->name == nullptr) return;
    ArchiveLock hold(a);
    if (hold) RemoveArchiveName(hold.get(), unit->name);
}

bool Close(IOLayer* layer, IOParams* params)
{
    IOPatchedFileState* state = params->unit->patched;
    bool ok = true;
    if (state != nullptr && state->writing && state->seen) {
        ok = FinishWrittenPatch(layer, params->unit);
        if (!ok) Fail("%s - %s", "QFileCloseFile - cannot finish the patch file", params->unit);
    } else if (state != nullptr && state->writing) {
        // No patch was ever written: an entry without its header would not
        // read, so it goes again.
        DropUnwrittenPatch(layer, params->unit);
    }
    FreeState(params->unit->patched);
    params->unit->patched = nullptr;
    return IOForward(layer, params) && ok;
}

bool GetSize(IOLayer* layer, IOParams* params)
{
    const IOPatchedFileState* state = params->unit->patched;
    if (state == nullptr || !state->ready) return IOForward(layer, params);
    params->position = state->raw ? state->patchSize : state->patchedSize;
    return true;
}

// Reads count bytes at position through layer (or the unit's top) in pieces.
bool ReadWhole(IOUnit* unit, IOLayer* layer, uint8_t* out, uint64_t size)
{
    for (uint64_t at = 0; at < size;) {
        const uint32_t piece = size - at < kReadPiece ? uint32_t(size - at) : kReadPiece;
        uint32_t got = 0;
        if (!IOUnitForwardRead(layer != nullptr ? layer : unit->stack, unit, out + at, at, piece, &got) || got == 0)
            return false;
        at += got;
    }
    return true;
}

uint8_t* AllocateOrFail(uint64_t size, const IOUnit* unit)
{
    auto* block = static_cast<uint8_t*>(Memory::AllocateUnchecked(size == 0 ? 1 : std::size_t(size)));
    if (block == nullptr) Fail("%s - out of memory building the patched data - %s", "QFileReadFile", unit);
    return block;
}

// Applies the patch that unit holds to source, into target (its patched
// size), with the checks that keep a damaged base from passing.
bool ApplyOne(IOUnit* unit, const uint8_t* source, uint64_t sourceSize, uint8_t* target)
{
    IOPatchedFileState* state = unit->patched;
    IOLayer* record = PatchedRecord(unit);
    if (record == nullptr) return false;
    uint8_t* patch = AllocateOrFail(state->patchSize, unit);
    if (patch == nullptr) return false;
    bool ok = ReadWhole(unit, record->lower, patch, state->patchSize);
    if (!ok) Fail("%s - cannot read the patch data - %s", "QFileReadFile", unit);
    const char* text = "";
    Corvalde::Patch::Patch* object = ok ? Corvalde::Patch::OpenPatchFromBuffer(patch, state->patchSize, &text) : nullptr;
    if (ok && object == nullptr) {
        Fail("%s - %s", text, unit);
        ok = false;
    }
    if (ok && (object->GetSourceSize() != sourceSize || object->GetTargetSize() != state->patchedSize)) {
        Fail("%s - %s", "(size mismatch: the patch does not fit its base or its entry)", unit);
        ok = false;
    }
    // With the library's own applier the source check runs beside the
    // transform and the target digest is taken as it is written; a
    // replaced applier gets the checks one after the other.
    const bool ownApplier = PatchApplyHook.load() == &Corvalde::Patch::ApplyPatchFromBuffer;
    Corvalde::STL::String message;
    uint8_t digests[32];
    const bool hasDigests = ok && Corvalde::Patch::ReadPatchDigests(patch, state->patchSize, digests);
    uint8_t actual[16];
    bool digested = false;
    if (ok && ownApplier) {
        switch (Corvalde::Patch::VerifyAndApply(*object, source, std::size_t(sourceSize), target,
                                                std::size_t(state->patchedSize), &message,
                                                hasDigests ? actual : nullptr)) {
        case Corvalde::Patch::CheckedApply::kApplied: digested = true; break;
        case Corvalde::Patch::CheckedApply::kSourceMismatch:
            Fail("%s - %s", message.c_str(), unit);
            ok = false;
            break;
        case Corvalde::Patch::CheckedApply::kNotApplied:
            Fail("%s - %s", "the patch cannot be applied", unit);
            ok = false;
            break;
        }
    } else if (ok) {
        if (!object->Verify(source, std::size_t(sourceSize), &message)) {
            Fail("%s - %s", message.c_str(), unit);
            ok = false;
        } else if (!PatchApplyHook.load()(patch, state->patchSize, target, std::size_t(state->patchedSize), source,
                                          sourceSize)) {
            Fail("%s - %s", "the patch cannot be applied", unit);
            ok = false;
        }
    }
    delete object;
    if (ok && hasDigests) {
        if (!digested) Corvalde::Hash::MD5::Compute(actual, target, std::size_t(state->patchedSize));
        if (std::memcmp(actual, digests + 16, 16) != 0) {
            char expectedText[Corvalde::kDigestTextSize];
            char actualText[Corvalde::kDigestTextSize];
            Corvalde::FormatDigestHex(digests + 16, expectedText, sizeof expectedText);
            Corvalde::FormatDigestHex(actual, actualText, sizeof actualText);
            char text2[160];
            std::snprintf(text2, sizeof text2, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText);
            Fail("%s - %s", text2, unit);
            ok = false;
        }
    }
    Memory::Free(patch);
    return ok;
}

// The entry's patched size is a claim: before a buffer of that size is made
// it must be the target size the patch itself states (which applying the
// patch then checks against what it produces), and no more than a patch of
// its size can make from its source.
bool PatchedSizeStated(IOUnit* unit, uint64_t sourceSize)
{
    IOLayer* record = PatchedRecord(unit);
    const IOPatchedFileState* state = unit->patched;
    uint32_t stated = 0;
    if (record != nullptr && ReadPatchTargetSizeFromUnit(unit, record->lower, state->patchSize, stated) &&
        stated == state->patchedSize &&
        state->patchedSize <= Corvalde::Patch::MaxPatchTarget(state->patchSize, sourceSize))
        return true;
    Fail("%s - %s", "(size mismatch: the patch does not fit its base or its entry)", unit);
    return false;
}

// This unit, its base, that base's base... while the base is a patch file
// read patched; each patched size checked, deepest first, so that every
// source size it is checked against is one already checked.
bool CheckedChain(IOUnit* unit, std::vector<IOUnit*>& chain)
{
    chain.assign(1, unit);
    for (IOUnit* u = unit; u->patched != nullptr && u->patched->base != nullptr;) {
        IOUnit* base = QFileGetUnit(u->patched->base);
        if (base == nullptr || base->patched == nullptr || !base->patched->ready || base->patched->raw ||
            base->patched->base == nullptr || chain.size() > kMaxPatchChain)
            break;
        chain.push_back(base);
        u = base;
    }
    QFileHandle* deepest = chain.back()->patched->base;
    if (deepest == nullptr) return false;
    const int64_t baseSize = IOUnitGetSize(deepest);
    if (baseSize < 0) return false;
    uint64_t sourceSize = uint64_t(baseSize);
    for (std::size_t i = chain.size(); i-- > 0;) {
        if (!PatchedSizeStated(chain[i], sourceSize)) return false;
        sourceSize = chain[i]->patched->patchedSize;
    }
    return true;
}

// Builds the patched data of chain (from CheckedChain) into target.
bool Build(const std::vector<IOUnit*>& chain, uint8_t* target)
{
    IOUnit* unit = chain.front();
    QFileHandle* deepest = chain.back()->patched->base;
    const int64_t sourceSize = IOUnitGetSize(deepest);
    if (sourceSize < 0) return false;
    uint8_t* source = AllocateOrFail(uint64_t(sourceSize), unit);
    if (source == nullptr) return false;
    if (!ReadWhole(QFileGetUnit(deepest), nullptr, source, uint64_t(sourceSize))) {
        Fail("%s - cannot read the base file - %s", "QFileReadFile", unit);
        Memory::Free(source);
        return false;
    }
    uint64_t size = uint64_t(sourceSize);
    for (std::size_t i = chain.size(); i-- > 0;) {
        IOUnit* u = chain[i];
        uint8_t* out = i == 0 ? target : AllocateOrFail(u->patched->patchedSize, unit);
        const bool ok = out != nullptr && ApplyOne(u, source, size, out);
        Memory::Free(source);
        if (!ok) {
            if (out != target) Memory::Free(out);
            return false;
        }
        source = out;
        size = u->patched->patchedSize;
    }
    if (const FileDataHookFunction hook = FileDataHook.load(); hook != nullptr) {
        QFileHandle holder{unit};
        IOUnitAddRef(unit);
        hook(target, unit->patched->patchedSize, &holder);
        IOUnitRelease(unit);
    }
    return true;
}

bool Read(IOLayer* layer, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOPatchedFileState* state = unit->patched;
    if (state == nullptr || !state->ready || state->raw) return IOForward(layer, params);
    const uint64_t position = params->position;
    const uint32_t asked = params->count;
    params->count = 0;
    if (position >= state->patchedSize) return true;
    const uint64_t left = state->patchedSize - position;
    const uint32_t count = left < asked ? uint32_t(left) : asked;
    if (state->patched == nullptr) {
        std::vector<IOUnit*> chain;
        if (!CheckedChain(unit, chain)) return false;
        if (position == 0 && count == state->patchedSize) {
            if (!Build(chain, static_cast<uint8_t*>(params->buffer))) return false;
            unit->position = count;
            params->count = count;
            return true;
        }
        uint8_t* built = AllocateOrFail(state->patchedSize, unit);
        if (built == nullptr) return false;
        if (!Build(chain, built)) {
            Memory::Free(built);
            return false;
        }
        state->patched = built;
    }
    std::memcpy(params->buffer, state->patched + position, count);
    unit->position = position + count;
    params->count = count;
    return true;
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerPatched;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    layer.entries[IOEntryOf(kIORead)] = &Read;
    layer.entries[IOEntryOf(kIOWrite)] = &Write;
    layer.entries[IOEntryOf(kIOFlush)] = &Flush;
    layer.entries[IOEntryOf(kIOGetSize)] = &GetSize;
    return layer;
}

}  // namespace

const IOLayer kIOPatchedLayer = MakeLayer();
