// The bsdiff-style difference ("BSDIFF40") and its run-length packing.
//
// BSDIFF40 data: "BSDIFF40", then three 8-byte fields of which only the low
// 32 bits are read, each a sign-magnitude number (bit 31 the sign): control
// block length, difference block length, target size. Then the control block
// (triples x, y, z of 32-bit sign-magnitude numbers), the difference block
// and, up to the end, the extra block. Each triple adds x difference bytes
// to the source bytes at the old position, copies y extra bytes, and moves
// the old position by x + z.
//
// Run-length packing: a byte with the top bit set is followed by
// (byte & 0x7F) + 1 literal bytes; one with the top bit clear stands for
// (byte & 0x7F) + 1 zero bytes.
//
// Every copy is checked against its block and the output before it is made;
// a patch that would overrun fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Hash::MD5 {
struct Context;
}

namespace Corvalde::Patch {

constexpr std::size_t kBsdiffHeaderSize = 32;
// The most zero bytes one run-length record stands for, per byte it takes.
constexpr uint64_t kMaxRunLength = 128;

// The largest target a patch of patchSize bytes can make from a source of
// sourceSize bytes, whatever its form: BSDIFF40 data makes its target of
// its difference and extra blocks (so no more than the data), packed BSD0
// data unpacks to at most kMaxRunLength bytes per stored byte, a legacy copy
// is its payload and a new-style copy is the source. A size a patch merely
// states is checked against this before a buffer of it is made.
constexpr uint64_t MaxPatchTarget(uint64_t patchSize, uint64_t sourceSize)
{
    return patchSize * kMaxRunLength > sourceSize ? patchSize * kMaxRunLength : sourceSize;
}

// Applies BSDIFF40 data. targetSize must equal the header's target size; the
// target holds at least that many bytes. Succeeds only when the three blocks
// are used up exactly. With a digest, every target byte passes through it in
// order as it is written, while still in the cache (on failure the digest
// holds a part only).
bool ApplyBsdiff(const uint8_t* patch, std::size_t length, uint8_t* target, std::size_t targetSize,
                 const uint8_t* source, std::size_t sourceSize, Hash::MD5::Context* digest = nullptr);

// Copies count bytes and feeds them to digest (when not null) piece by
// piece, as ApplyBsdiff does.
void CopyDigesting(uint8_t* target, const uint8_t* from, std::size_t count, Hash::MD5::Context* digest);

// Unpacks run-length records into exactly outputSize bytes; records beyond
// that are ignored. Fails when the records end first or a literal run passes
// the end of the input.
bool UnpackRunLength(const uint8_t* packed, std::size_t packedSize, uint8_t* output, std::size_t outputSize);

// Packed BSD0 data: {u32 unpacked length, records}. Unpacks into a new block
// (Memory::Free) of the unpacked length less headerBytes (24 for the legacy
// format, whose length counts its header; 0 for the new style). Null when the
// data is short, the length cannot hold BSDIFF40 data, memory runs out or the
// records are damaged.
uint8_t* UnpackBsd0(const uint8_t* data, std::size_t size, uint32_t headerBytes, std::size_t& unpackedSize);

}  // namespace Corvalde::Patch
