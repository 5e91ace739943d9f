// The legacy patch: a 24-byte header (size 24, version 4, transform type,
// source CRC-32, source size, target size, two unused words), then the
// payload. Apply checks the source itself; COPY and CPOG payloads must be
// exactly the target's size.
#include <cstring>

#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Patch/Bsdiff.h"
#include "PatchClasses.h"

namespace Corvalde::Patch {

LegacyPatch::LegacyPatch(BufferedStream* stream, uint32_t tag, uint32_t sourceCrc, uint32_t sourceSize,
                         uint32_t targetSize)
    : Patch(stream), tag(tag), sourceCrc(sourceCrc), sourceSize(sourceSize), targetSize(targetSize)
{
}

const uint8_t* LegacyPatch::GetTransformData(uint32_t& length) const
{
    length = uint32_t(stream->Size() - kLegacyHeaderSize);
    return stream->Data() + kLegacyHeaderSize;
}

bool LegacyPatch::Apply(const void* source, std::size_t sourceLength, void* target, std::size_t targetCapacity)
{
    if (targetCapacity < targetSize || sourceLength != sourceSize ||
        Hash::CRC32(source, sourceLength, 0) != sourceCrc)
        return false;
    uint32_t length = 0;
    const uint8_t* payload = GetTransformData(length);
    auto* out = static_cast<uint8_t*>(target);
    const auto* in = static_cast<const uint8_t*>(source);
    switch (tag) {
    case kTagBsdp:
        return ApplyBsdiff(payload, length, out, targetSize, in, sourceLength, targetDigest);
    case kTagBsd0: {
        std::size_t unpackedSize = 0;
        uint8_t* unpacked = UnpackBsd0(payload, length, kLegacyHeaderSize, unpackedSize);
        if (unpacked == nullptr)
            return false;
        const bool applied = ApplyBsdiff(unpacked, unpackedSize, out, targetSize, in, sourceLength, targetDigest);
        Memory::Free(unpacked);
        return applied;
    }
    case kTagCopy:
    case kTagCpog:
        // A longer payload would run past the target.
        if (length != targetSize)
            return false;
        CopyDigesting(out, payload, length, targetDigest);
        return true;
    default:
        return false;
    }
}

bool LegacyPatch::Verify(const void* data, std::size_t length, STL::String* message) const
{
    const uint32_t actual = Hash::CRC32(data, length, 0);
    if (actual == sourceCrc)
        return true;
    if (message != nullptr) {
        char text[1024];
        String::Sprintf(text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", sourceCrc, actual);
        *message = text;
    }
    return false;
}

}  // namespace Corvalde::Patch
