// Patches: turn the bytes of an old file (the source) into a new file (the
// target).
//
// Two containers exist. The legacy one is a 24-byte header and a payload; the
// new style is a walk of {tag, size} chunks ("PTCH", "MD5_", "XFRM"). Both
// carry a transform: a copy, bsdiff data ("BSDIFF40", see Patch/Bsdiff.h),
// optionally run-length packed, or kinds that are recognised but not applied.
// Integers are little-endian; a four-character tag is its bytes in reading
// order as a little-endian word.
//
// Nothing here logs or touches the thread's error state: detection reports
// through its text, Apply and Verify through their result (and Verify's
// message).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Hash::MD5 {
struct Context;
}

namespace Corvalde::Patch {

constexpr uint32_t MakeTag(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

constexpr uint32_t kTagCopy = MakeTag("COPY");
constexpr uint32_t kTagBsdp = MakeTag("BSDP");
constexpr uint32_t kTagBsd0 = MakeTag("BSD0");
constexpr uint32_t kTagCpog = MakeTag("CPOG");
constexpr uint32_t kTagCoup = MakeTag("COUP");
constexpr uint32_t kTagPtch = MakeTag("PTCH");
constexpr uint32_t kTagMd5 = MakeTag("MD5_");
constexpr uint32_t kTagXfrm = MakeTag("XFRM");

constexpr uint32_t kLegacyHeaderSize = 24;
constexpr uint8_t kLegacyVersion = 4;
constexpr uint32_t kPtchChunkSize = 16;
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kXfrmHeaderSize = 12;

// Where a patch reads its bytes from.
class IStream {
public:
    virtual ~IStream();
    // Copies up to count bytes at position into destination; the bytes copied.
    virtual uint32_t Read(uint64_t position, void* destination, uint32_t count) = 0;
};

// A stream with nothing behind it: every read gives 0.
class NullStreamType final : public IStream {
public:
    uint32_t Read(uint64_t position, void* destination, uint32_t count) override;
};
// The process-wide null stream, a static object of this library.
extern NullStreamType NullStream;

// A stream of bytes held in memory, in front of a source stream for what is
// not loaded yet. A patch opened from memory has everything loaded, does not
// own the bytes and sits on the null stream.
class BufferedStream final : public IStream {
public:
    BufferedStream(const uint8_t* data, std::size_t size, bool ownsData, IStream* source);
    ~BufferedStream() override;
    uint32_t Read(uint64_t position, void* destination, uint32_t count) override;

    const uint8_t* Data() const { return data; }
    std::size_t Size() const { return size; }

private:
    std::size_t loaded;
    const uint8_t* data;
    std::size_t size;
    bool ownsData;  // data is freed with the stream (Memory::Free)
    IStream* source;
};

// A recognised patch. The order of the virtual operations is fixed: other
// components call them by their place in the table (destructors first, then
// source size, target size, tag, kind, transform data, data offset, Apply,
// Verify). Do not reorder.
class Patch {
public:
    explicit Patch(BufferedStream* stream);
    virtual ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformTag() const = 0;
    virtual const char* GetKindName() const = 0;
    // The transform's bytes inside the patch data; their count in length.
    virtual const uint8_t* GetTransformData(uint32_t& length) const = 0;
    // Bytes of patch header in front of the transform data.
    virtual uint32_t GetDataOffset() const = 0;
    // Writes the target into target (at most targetCapacity bytes).
    virtual bool Apply(const void* source, std::size_t sourceLength, void* target, std::size_t targetCapacity) = 0;
    // Checks data against the source digest the patch carries; on a mismatch
    // message (when given) says which digests differ.
    virtual bool Verify(const void* data, std::size_t length, STL::String* message) const = 0;

    // From now on Apply feeds every target byte it writes, in order, to
    // context (null: none). The caller keeps the context alive meanwhile.
    void SetTargetDigest(Hash::MD5::Context* context) { targetDigest = context; }

protected:
    BufferedStream* stream;  // owned
    Hash::MD5::Context* targetDigest = nullptr;
};

// Recognises the format of data. None, with the reason in errorText (when
// given; a static text), when the bytes hold no usable patch. data must
// outlive the object, which the caller deletes.
Patch* OpenPatchFromBuffer(const void* data, std::size_t size, const char** errorText = nullptr);

// What the first bytes of a patch say, for a reader that gets the patch in
// pieces and never holds it whole.
struct PatchHeader {
    uint32_t tag = 0;
    uint32_t sourceSize = 0;
    uint32_t targetSize = 0;
    // Where the transform data begins, and its length in the whole patch.
    uint32_t dataOffset = 0;
    uint64_t dataLength = 0;
    bool newStyle = false;
    // New style only; all zero when absent.
    uint8_t targetDigest[16] = {};
};

// Detection of a patch of totalSize bytes from its first size bytes: as
// OpenPatchFromBuffer of the whole patch, except that the transform chunk
// may reach past the bytes at hand (never past totalSize). False, with
// detection's text, when the bytes begin no usable patch.
bool ReadPatchHeader(const void* data, std::size_t size, uint64_t totalSize, PatchHeader& header,
                     const char** errorText = nullptr);

// What VerifyAndApply found, in the order its checks are reported.
enum class CheckedApply : uint8_t {
    kApplied,
    kSourceMismatch,  // Verify refused the source (its message is given)
    kNotApplied,      // the transform failed
};

// Verify and Apply in one: Verify's source check runs on a second thread
// beside the transform when the source is large enough to pay for one, so
// the check costs no extra pass. A source mismatch comes first whatever
// the transform did; target then holds nothing of use. With targetDigest
// (16 bytes, may be null) the MD5 of the target is taken as it is written
// and is meaningful only for kApplied.
CheckedApply VerifyAndApply(Patch& patch, const void* source, std::size_t sourceLength, void* target,
                            std::size_t targetCapacity, STL::String* message, uint8_t* targetDigest);

// Open, Apply, delete.
bool ApplyPatchFromBuffer(const void* patchData, std::size_t patchSize, void* target, std::size_t targetSize,
                          const void* source, uint64_t sourceSize);

// The tag of a legacy transform type byte; 0 for a byte of no known type.
uint32_t PatchTypeTag(uint8_t typeByte);

// Copies the transform data of patch to destination (room for
// GetTransformData's length).
void PatchCopyData(const Patch& patch, void* destination);

// Chunk readers over a memory block. Each fails when the chunk or its fields
// lie beyond the block.
// Position of the chunk with the tag, walking from position 0.
bool FindPatchChunk(const void* data, std::size_t size, uint32_t tag, std::size_t& position);
bool ReadPatchSizes(const void* data, std::size_t size, uint32_t& sourceSize, uint32_t& targetSize);
// 32 bytes: the MD5 of the source, then the MD5 of the target.
bool ReadPatchDigests(const void* data, std::size_t size, uint8_t* digests);

}  // namespace Corvalde::Patch
