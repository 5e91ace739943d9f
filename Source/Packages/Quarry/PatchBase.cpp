// Finding the base file of a patch file, and reading a patch's digests
// through an IO unit.
//
// 1. The "MD5_" chunk gives the MD5 before and after patching; equal
//    digests, or no chunk, fail.
// 2. The base is opened by name and the MD5 before patching: the first
//    archive in search order with a block of that MD5 supplies it. The
//    patch file itself is never found, its record has the MD5 after.
// 3. Detection then runs on the base, so a base that is a patch file is
//    read patched in turn. The chain being opened is kept per thread: a
//    base whose archive and block index are already in it (patches X->Y
//    and Y->X would find each other for ever), or a chain of more than 16
//    patches, fails the open.
#include <cstring>
#include <utility>
#include <vector>

#include "IOLayers.h"
#include "Patch/Patch.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"
#include "Quarry/PatchLayers.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {

namespace {

Archive* TablesArchive(Archive* archive)
{
    while (archive != nullptr && archive->parent != nullptr) archive = archive->parent;
    return archive;
}

using ChainLink = std::pair<const Archive*, uint32_t>;
thread_local std::vector<ChainLink> openingChain;

bool ReadExact(IOUnit* unit, IOLayer* layer, uint64_t position, void* out, uint32_t count)
{
    uint32_t got = 0;
    return IOUnitForwardRead(layer != nullptr ? layer : unit->stack, unit, out, position, count, &got) && got == count;
}

// Keeps this unit in the thread's chain while its base is opened.
class ChainEntry {
public:
    explicit ChainEntry(ChainLink link) { openingChain.push_back(link); }
    ~ChainEntry() { openingChain.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;
};

bool InChain(const ChainLink& link)
{
    for (const ChainLink& l : openingChain)
        if (l == link) return true;
    return false;
}

}  // namespace

namespace {

// The position of the chunk with tag among the size bytes of patch data a
// unit holds, when the whole chunk (of length bytes) lies inside them.
bool FindChunkInUnit(IOUnit* unit, IOLayer* layer, uint64_t size, uint32_t want, uint32_t length, uint64_t& found)
{
    if (unit == nullptr) return false;
    uint64_t at = 0;
    while (at + 8 <= size) {
        uint8_t header[8];
        if (!ReadExact(unit, layer, at, header, 8)) return false;
        const uint32_t tag = ReadLE32(header);
        const uint32_t chunkSize = ReadLE32(header + 4);
        if (tag == want) {
            if (at + length > size) return false;
            found = at;
            return true;
        }
        if (tag == Patch::kTagPtch)
            at += Patch::kPtchChunkSize;
        else if (chunkSize == 0)
            return false;
        else
            at += chunkSize;
    }
    return false;
}

}  // namespace

bool ReadPatchDigestsFromUnit(IOUnit* unit, IOLayer* layer, uint64_t size, uint8_t* digests)
{
    uint64_t at = 0;
    return FindChunkInUnit(unit, layer, size, Patch::kTagMd5, Patch::kMd5ChunkSize, at) &&
           ReadExact(unit, layer, at + 8, digests, 32);
}

bool ReadPatchTargetSizeFromUnit(IOUnit* unit, IOLayer* layer, uint64_t size, uint32_t& targetSize)
{
    uint64_t at = 0;
    uint8_t sizes[4];
    if (!FindChunkInUnit(unit, layer, size, Patch::kTagPtch, Patch::kPtchChunkSize, at) ||
        !ReadExact(unit, layer, at + 12, sizes, 4))
        return false;
    targetSize = ReadLE32(sizes);
    return true;
}

bool ReadPatchDigestsFromUnit(QFileHandle* handle, uint8_t* digests)
{
    const int64_t size = IOUnitGetSize(handle);
    return size >= 0 && ReadPatchDigestsFromUnit(QFileGetUnit(handle), nullptr, uint64_t(size), digests);
}

bool OpenPatchBase(IOUnit* unit, IOLayer* layer, uint64_t patchSize, QFileHandle** base)
{
    *base = nullptr;
    const char* name = unit->name != nullptr ? unit->name : "";
    uint8_t digests[32];
    if (!ReadPatchDigestsFromUnit(unit, layer, patchSize, digests)) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileOpenFileEx - the patch has no MD5 chunk - %s", name);
        return false;
    }
    if (std::memcmp(digests, digests + 16, 16) == 0) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileOpenFileEx - the patch changes nothing - %s", name);
        return false;
    }
    const ChainLink self{TablesArchive(unit->archive), unit->tableIndex};
    const bool selfListed = InChain(self);
    if (!selfListed && openingChain.size() >= kMaxPatchChain) {
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileOpenFileEx - more than %u patches in a chain - %s",
                         kMaxPatchChain, name);
        return false;
    }
    ChainEntry entry(self);

    QFileHandle* opened = nullptr;
    if (QFileOpenFileEx(nullptr, name, digests, 0, &opened) == 0) {
        SetLastErrorText(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenFileEx - no base file for the patch - %s", name);
        return false;
    }
    IOUnit* found = QFileGetUnit(opened);
    if (found->archive != nullptr && InChain({TablesArchive(found->archive), found->tableIndex})) {
        QFileCloseFile(opened);
        SetLastErrorText(QFILE_ERROR_FILE_INVALID, "QFileOpenFileEx - the patches of %s form a loop", name);
        return false;
    }
    if (!DetectPatchFile(found)) {
        QFileCloseFile(opened);
        return false;
    }
    *base = opened;
    return true;
}

}  // namespace Corvalde::Quarry
