// The checksum, patch-detection and patched-file layers of the IO stack,
// and the process-wide hooks they call.
//
// A patch file stored in an archive starts with a 28-byte patch-info header
// {u32 header length (third byte 0), u32 flags 0x80000000, u32 patch size,
// MD5}; the patch data behind it is an ordinary stored stream. Its block
// entry's file size is the size of the patched result. Read through an
// archive, such a file yields that result: the base file is found by the
// patch's source MD5 in the open archives and chains of patches are applied
// deepest first. An archive opened with flag 0x2000 yields the raw patch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/QFile.h"

// Per-unit state of the checksum layer (bit 0x8).
struct IOChecksumState {
    uint32_t crc32;
    Corvalde::Hash::MD5::Context md5;
    uint64_t fed;  // bytes digested so far, from position 0 in order
    bool crc;      // which digests this unit makes
    bool digestMD5;
};

// Per-unit state of the detection and patched-file layers (bits 0x200,
// 0x400).
struct IOPatchedFileState {
    uint32_t openFlags;  // the unit's open flags, for the reopen after detection
    bool ready;          // built by the patched-file layer's open
    bool raw;            // archive flag 0x2000: the patch data itself
    bool inConstructor;  // detection runs inside the unit's first open
    uint32_t patchSize;
    uint64_t patchedSize;
    IOUnit* unit;
    uint64_t initialPosition;  // the stored data's position before the header was skipped
    QFileHandle* base;         // the file the patch applies to
    uint8_t* patched;          // the patched data, once built (owned)
    // Writing a new patch file: what its first write declared, and the
    // patch data written so far (in order) with its running MD5.
    bool writing;
    bool seen;
    uint32_t targetSize;
    uint8_t targetMD5[16];
    uint64_t written;
    Corvalde::Hash::MD5::Context dataMD5;
};

namespace Corvalde::Quarry {

constexpr uint32_t kPatchHeaderSize = 28;
constexpr uint32_t kPatchHeaderFlags = 0x80000000u;
constexpr uint32_t kDetectBytes = 256;
constexpr uint32_t kMaxPatchChain = 16;
constexpr uint32_t kOpenReopen = 0x10000;

// Applies a patch: (patch data, patch size, target, target size, source,
// source size). It starts as Corvalde::Patch::ApplyPatchFromBuffer.
using PatchApplyHookFunction = bool (*)(const void* patch, std::size_t patchSize, void* target,
                                        std::size_t targetSize, const void* source, uint64_t sourceSize);
extern std::atomic<PatchApplyHookFunction> PatchApplyHook;

// Detection on a unit whose top record has bit 0x200: checks the header and
// moves the unit to the stack with the patched-file layer. True when the
// unit has no detection layer on top (nothing to do) or the move succeeded.
bool DetectPatchFile(IOUnit* unit);

// The 32 digest bytes of the "MD5_" chunk (MD5 before, MD5 after patching)
// of the size bytes of patch data a unit holds, read through layer (or the
// unit's top when layer is null).
bool ReadPatchDigestsFromUnit(IOUnit* unit, IOLayer* layer, uint64_t size, uint8_t* digests);
bool ReadPatchDigestsFromUnit(QFileHandle* handle, uint8_t* digests);
// The target size of the "PTCH" chunk, read the same way.
bool ReadPatchTargetSizeFromUnit(IOUnit* unit, IOLayer* layer, uint64_t size, uint32_t& targetSize);

// Finds and opens the base of a patch file (a unit with the patched-file
// layer, read through layer, the record below it) and runs detection on
// it. Refuses a base already in the chain being opened on this thread and
// chains longer than kMaxPatchChain.
bool OpenPatchBase(IOUnit* unit, IOLayer* layer, uint64_t patchSize, QFileHandle** base);

}  // namespace Corvalde::Quarry
