// Format detection, the chunk walk and the helpers around the patch classes.
//
// 1. The chunk walk reads an 8-byte {tag, size} header at each position;
//    "PTCH" moves on by 16 bytes (its size is the whole patch's), a size of
//    0 ends the walk, any other chunk moves on by its size.
// 2. A chunk counts as found only when its fields lie inside the data, and
//    "XFRM" only when its size is at least 12 and reaches no further than
//    the data, so no later read can leave the buffer. ReadPatchHeader
//    lets it reach to the end of the whole patch instead: its object is
//    read for header fields only and deleted at once.
// 3. Detection tries the new style first; a "PTCH" without the other two
//    chunks is a broken new-style patch, never read as a legacy one.
// 4. VerifyAndApply checks a large source on a thread of its own while the
//    transform runs on the caller's: both only read the source and the
//    patch object, and the transform's result is looked at only after the
//    check has finished. When no thread can be had the check runs first.
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Thread.h"
#include "PatchClasses.h"

namespace Corvalde::Patch {

uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Patch::Patch(BufferedStream* stream) : stream(stream) {}

Patch::~Patch()
{
    delete stream;
}

namespace {

// Bytes a found chunk must have inside the data, header included.
std::size_t ChunkNeeds(uint32_t tag)
{
    switch (tag) {
    case kTagPtch:
        return kPtchChunkSize;
    case kTagMd5:
        return kMd5ChunkSize;
    case kTagXfrm:
        // Its tag too: with a reach past the data the size alone no
        // longer keeps it inside.
        return kXfrmHeaderSize;
    default:
        return 8;
    }
}

// As FindPatchChunk, but an "XFRM" chunk may reach as far as reach: the
// patch is longer than the bytes at hand.
bool FindChunkWithin(const void* data, std::size_t size, uint64_t reach, uint32_t tag, std::size_t& position)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t at = 0;
    while (at + 8 <= size) {
        const uint32_t chunkTag = ReadLE32(bytes + at);
        const uint32_t chunkSize = ReadLE32(bytes + at + 4);
        if (chunkTag == tag) {
            if (at + ChunkNeeds(tag) > size)
                return false;
            if (tag == kTagXfrm && (chunkSize < kXfrmHeaderSize || at + chunkSize > reach))
                return false;
            position = std::size_t(at);
            return true;
        }
        if (chunkTag == kTagPtch)
            at += kPtchChunkSize;
        else if (chunkSize == 0)
            return false;
        else
            at += chunkSize;
    }
    return false;
}

// Detection of a patch whose first size bytes are at hand and whose whole
// length is reach.
Patch* DetectPatch(const uint8_t* bytes, std::size_t size, uint64_t reach, const char** errorText)
{
    const char* text = "";
    auto* stream = new BufferedStream(bytes, size, false, &NullStream);

    std::size_t ptch = 0;
    std::size_t md5 = 0;
    std::size_t xfrm = 0;
    const bool hasPtch = FindChunkWithin(bytes, size, reach, kTagPtch, ptch);
    const bool hasMd5 = FindChunkWithin(bytes, size, reach, kTagMd5, md5);
    const bool hasXfrm = FindChunkWithin(bytes, size, reach, kTagXfrm, xfrm);
    if (hasPtch && hasMd5 && hasXfrm) {
        if (errorText != nullptr)
            *errorText = text;
        return new V2Patch(stream, bytes + ptch, bytes + md5, bytes + xfrm, xfrm);
    }
    if (hasPtch && !hasMd5)
        text = "New style patch - couldn't find MD5 chunk";
    else if (hasPtch && !hasXfrm)
        text = "New style patch - couldn't find transform chunk";

    if (*text == '\0') {
        if (size < kLegacyHeaderSize) {
            text = "Failed to read old-style header - too short?";
        } else {
            const uint16_t headerSize = uint16_t(bytes[0] | bytes[1] << 8);
            const uint8_t version = bytes[2];
            const uint32_t tag = PatchTypeTag(bytes[3]);
            if (headerSize != kLegacyHeaderSize)
                text = "Old style patch - header size mismatch";
            else if (version != kLegacyVersion)
                text = "Old style patch - version mismatch";
            else if (tag == 0)
                text = "Old style patch - Invalid flag for transform type";
            else {
                if (errorText != nullptr)
                    *errorText = text;
                return new LegacyPatch(stream, tag, ReadLE32(bytes + 4), ReadLE32(bytes + 8), ReadLE32(bytes + 12));
            }
        }
    }
    if (*text == '\0')
        text = "Unknown patch type!";
    delete stream;
    if (errorText != nullptr)
        *errorText = text;
    return nullptr;
}

}  // namespace

Patch* OpenPatchFromBuffer(const void* data, std::size_t size, const char** errorText)
{
    return DetectPatch(static_cast<const uint8_t*>(data), size, size, errorText);
}

bool ReadPatchHeader(const void* data, std::size_t size, uint64_t totalSize, PatchHeader& header,
                     const char** errorText)
{
    header = PatchHeader{};
    const auto* bytes = static_cast<const uint8_t*>(data);
    Patch* patch = DetectPatch(bytes, size, totalSize < size ? size : totalSize, errorText);
    if (patch == nullptr)
        return false;
    header.tag = patch->GetTransformTag();
    header.sourceSize = patch->GetSourceSize();
    header.targetSize = patch->GetTargetSize();
    header.dataOffset = patch->GetDataOffset();
    header.newStyle = std::strcmp(patch->GetKindName(), "v2patch") == 0;
    if (header.newStyle) {
        // The length from the chunk header; the data itself is not at hand.
        uint32_t length = 0;
        patch->GetTransformData(length);
        header.dataLength = length;
        uint8_t digests[32];
        if (ReadPatchDigests(bytes, size, digests))
            std::memcpy(header.targetDigest, digests + 16, sizeof header.targetDigest);
    } else {
        header.dataLength = totalSize > header.dataOffset ? totalSize - header.dataOffset : 0;
    }
    delete patch;
    return true;
}

bool FindPatchChunk(const void* data, std::size_t size, uint32_t tag, std::size_t& position)
{
    return FindChunkWithin(data, size, size, tag, position);
}

bool ReadPatchSizes(const void* data, std::size_t size, uint32_t& sourceSize, uint32_t& targetSize)
{
    std::size_t at = 0;
    if (!FindPatchChunk(data, size, kTagPtch, at))
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data) + at;
    sourceSize = ReadLE32(bytes + 8);
    targetSize = ReadLE32(bytes + 12);
    return true;
}

bool ReadPatchDigests(const void* data, std::size_t size, uint8_t* digests)
{
    std::size_t at = 0;
    if (!FindPatchChunk(data, size, kTagMd5, at))
        return false;
    std::memcpy(digests, static_cast<const uint8_t*>(data) + at + 8, 32);
    return true;
}

uint32_t PatchTypeTag(uint8_t typeByte)
{
    switch (typeByte) {
    case 1:
        return kTagCopy;
    case 2:
        return kTagBsdp;
    case 4:
        return kTagBsd0;
    case 16:
        return kTagCpog;
    case 32:
        return kTagCoup;
    default:
        return 0;
    }
}

namespace {

// Below this a thread costs more than the check it would take over.
constexpr std::size_t kCheckOnThread = std::size_t(1) << 20;

struct SourceCheck {
    const Patch* patch;
    const void* source;
    std::size_t length;
    STL::String* message;
    bool sound = false;
};

uint32_t RunSourceCheck(void* parameter)
{
    auto* check = static_cast<SourceCheck*>(parameter);
    check->sound = check->patch->Verify(check->source, check->length, check->message);
    return 0;
}

}  // namespace

CheckedApply VerifyAndApply(Patch& patch, const void* source, std::size_t sourceLength, void* target,
                            std::size_t targetCapacity, STL::String* message, uint8_t* targetDigest)
{
    SourceCheck check{&patch, source, sourceLength, message};
    Thread::ThreadRecord* thread = nullptr;
    if (sourceLength < kCheckOnThread || !Thread::Create(RunSourceCheck, &check, &thread, "patch source check")) {
        thread = nullptr;
        RunSourceCheck(&check);
        if (!check.sound) return CheckedApply::kSourceMismatch;
    }
    Hash::MD5::Context digest;
    patch.SetTargetDigest(targetDigest != nullptr ? &digest : nullptr);
    const bool applied = patch.Apply(source, sourceLength, target, targetCapacity);
    patch.SetTargetDigest(nullptr);
    if (thread != nullptr) {
        Thread::Join(thread);
        Thread::Release(thread);
    }
    if (!check.sound) return CheckedApply::kSourceMismatch;
    if (!applied) return CheckedApply::kNotApplied;
    if (targetDigest != nullptr) Hash::MD5::Final(digest, targetDigest);
    return CheckedApply::kApplied;
}

bool ApplyPatchFromBuffer(const void* patchData, std::size_t patchSize, void* target, std::size_t targetSize,
                          const void* source, uint64_t sourceSize)
{
    Patch* patch = OpenPatchFromBuffer(patchData, patchSize);
    if (patch == nullptr)
        return false;
    const bool applied = patch->Apply(source, std::size_t(sourceSize), target, targetSize);
    delete patch;
    return applied;
}

void PatchCopyData(const Patch& patch, void* destination)
{
    uint32_t length = 0;
    const uint8_t* data = patch.GetTransformData(length);
    if (length != 0) std::memcpy(destination, data, length);
}

}  // namespace Corvalde::Patch
