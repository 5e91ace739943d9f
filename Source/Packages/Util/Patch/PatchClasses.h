// The two patch classes behind Patch, private to this library.
#pragma once

#include "Patch/Patch.h"

namespace Corvalde::Patch {

// Gives each of the two patch containers its concrete class. LegacyPatch is handed its header
// fields already decoded, while V2Patch keeps raw copies of its three chunks and decodes a field
// at each call. Both hand their stream to the Patch base, which owns it.
class LegacyPatch final : public Patch {
public:
    LegacyPatch(BufferedStream* stream, uint32_t tag, uint32_t sourceCrc, uint32_t sourceSize, uint32_t targetSize);

    uint32_t GetSourceSize() const override { return sourceSize; }
    uint32_t GetTargetSize() const override { return targetSize; }
    uint32_t GetTransformTag() const override { return tag; }
    const char* GetKindName() const override { return "legacy"; }
    const uint8_t* GetTransformData(uint32_t& length) const override;
    uint32_t GetDataOffset() const override { return kLegacyHeaderSize; }
    bool Apply(const void* source, std::size_t sourceLength, void* target, std::size_t targetCapacity) override;
    bool Verify(const void* data, std::size_t length, STL::String* message) const override;

private:
    uint32_t tag;
    uint32_t sourceCrc;
    uint32_t sourceSize;
    uint32_t targetSize;
};

class V2Patch final : public Patch {
public:
    // The three chunks as found (header and fields) and the position of
    // "XFRM" in the data.
    V2Patch(BufferedStream* stream, const uint8_t* ptch, const uint8_t* md5, const uint8_t* xfrm,
            std::size_t xfrmPosition);

    uint32_t GetSourceSize() const override;
    uint32_t GetTargetSize() const override;
    uint32_t GetTransformTag() const override;
    const char* GetKindName() const override { return "v2patch"; }
    const uint8_t* GetTransformData(uint32_t& length) const override;
    uint32_t GetDataOffset() const override { return dataOffset; }
    bool Apply(const void* source, std::size_t sourceLength, void* target, std::size_t targetCapacity) override;
    bool Verify(const void* data, std::size_t length, STL::String* message) const override;

private:
    uint8_t ptch[kPtchChunkSize];
    // Bytes 8 to 23 are the source digest that Verify compares against; the target digest follows
    // at byte 24.
    uint8_t md5[kMd5ChunkSize];
    // The size at byte 4 counts this 12-byte header too, so a chunk size of 112 means 100 bytes of
    // transform data.
    uint8_t xfrm[kXfrmHeaderSize];
    // Position of "XFRM" plus 12: behind a 16-byte "PTCH" and a 40-byte "MD5_" that is 56 + 12 =
    // 68.
    uint32_t dataOffset;
};

uint32_t ReadLE32(const uint8_t* p);

}  // namespace Corvalde::Patch
