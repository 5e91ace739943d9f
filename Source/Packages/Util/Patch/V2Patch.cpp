// The new-style patch: "PTCH" (sizes), "MD5_" (source and target digests)
// and "XFRM" (transform tag and data). Apply makes no size or digest check
// of the source: callers use Verify and the sizes first. The target
// capacity stands for the target size the transform must produce.
#include <cstring>

#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Patch/Bsdiff.h"
#include "PatchClasses.h"

namespace Corvalde::Patch {

V2Patch::V2Patch(BufferedStream* stream, const uint8_t* ptchChunk, const uint8_t* md5Chunk,
                 const uint8_t* xfrmChunk, std::size_t xfrmPosition)
    : Patch(stream), dataOffset(uint32_t(xfrmPosition + kXfrmHeaderSize))
{
    std::memcpy(ptch, ptchChunk, sizeof ptch);
    std::memcpy(md5, md5Chunk, sizeof md5);
    std::memcpy(xfrm, xfrmChunk, sizeof xfrm);
}

uint32_t V2Patch::GetSourceSize() const
{
    return ReadLE32(ptch + 8);
}

uint32_t V2Patch::GetTargetSize() const
{
    return ReadLE32(ptch + 12);
}

uint32_t V2Patch::GetTransformTag() const
{
    return ReadLE32(xfrm + 8);
}

const uint8_t* V2Patch::GetTransformData(uint32_t& length) const
{
    // Detection made sure that 12 <= size and the chunk lies in the data.
    length = ReadLE32(xfrm + 4) - kXfrmHeaderSize;
    return stream->Data() + dataOffset;
}

bool V2Patch::Apply(const void* source, std::size_t sourceLength, void* target, std::size_t targetCapacity)
{
    uint32_t length = 0;
    const uint8_t* data = GetTransformData(length);
    auto* out = static_cast<uint8_t*>(target);
    const auto* in = static_cast<const uint8_t*>(source);
    switch (GetTransformTag()) {
    case kTagBsdp:
        return ApplyBsdiff(data, length, out, targetCapacity, in, sourceLength, targetDigest);
    case kTagBsd0: {
        std::size_t unpackedSize = 0;
        uint8_t* unpacked = UnpackBsd0(data, length, 0, unpackedSize);
        if (unpacked == nullptr)
            return false;
        const bool applied = ApplyBsdiff(unpacked, unpackedSize, out, targetCapacity, in, sourceLength, targetDigest);
        Memory::Free(unpacked);
        return applied;
    }
    case kTagCopy:
        if (targetCapacity != sourceLength)
            return false;
        CopyDigesting(out, in, sourceLength, targetDigest);
        return true;
    default:
        return false;
    }
}

bool V2Patch::Verify(const void* data, std::size_t length, STL::String* message) const
{
    uint8_t actual[Hash::MD5::kDigestSize];
    Hash::MD5::Compute(actual, data, length);
    const uint8_t* expected = md5 + 8;
    if (std::memcmp(actual, expected, sizeof actual) == 0)
        return true;
    if (message != nullptr) {
        char expectedText[kDigestTextSize];
        char actualText[kDigestTextSize];
        FormatDigestHex(expected, expectedText, sizeof expectedText);
        FormatDigestHex(actual, actualText, sizeof actualText);
        char text[1024];
        String::Sprintf(text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText);
        *message = text;
    }
    return false;
}

}  // namespace Corvalde::Patch
