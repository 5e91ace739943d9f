// The compression dispatch: the method byte and the choice between methods.
//
// Compress:
// 1. Every pair of the list starts from the input as given. A single method
//    runs behind one byte with a capacity of the input length - 1; the
//    sparse pairs run the zero-run coder first and zlib or bzip2 on its
//    output, and each step must gain on what it was given.
// 2. A candidate replaces the best so far when its output (without the
//    method byte) is shorter than the best's total, so a later pair wins a
//    tie in total size. With no gain at all the block is stored.
// 3. Candidates are built in scratch space, so out may be the input.
//
// Decompress:
// 1. An input as long as the expected size is stored; an empty or longer
//    one fails.
// 2. The method byte selects one step, or two for the sparse pairs (zlib or
//    bzip2 first, then the zero-run decoder). Every step gets the expected
//    size as its capacity; a work buffer takes the first of two steps, and
//    the only step when out overlaps the input.
#include <cstring>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/Error.h"
#include "Quarry/SComp.h"

namespace System_SComp {
namespace {

using Codec = bool (*)(void* out, uint32_t& length, const void* in, uint32_t inLength);

bool Overlaps(const void* a, uint32_t aLength, const void* b, uint32_t bLength)
{
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bLength && y < x + aLength;
}

bool IsSelfChecked(uint8_t method)
{
    return method == kMethodZlib || method == kMethodBzip2 || method == kMethodLzma;
}

// The decoding steps of a method byte, in the order they run; false for an
// unknown byte.
bool DecodeSteps(uint8_t method, Codec (&steps)[2], int& count)
{
    count = 1;
    switch (method) {
    case kMethodZlib: steps[0] = ZlibDecompress; return true;
    case kMethodImplode: steps[0] = ImplodeDecompress; return true;
    case kMethodBzip2: steps[0] = Bzip2Decompress; return true;
    case kMethodLzma: steps[0] = LzmaDecompress; return true;
    case kMethodSparse: steps[0] = SparseDecompress; return true;
    case kMethodSparseZlib: steps[0] = ZlibDecompress; break;
    case kMethodSparseBzip2: steps[0] = Bzip2Decompress; break;
    default: return false;
    }
    steps[1] = SparseDecompress;
    count = 2;
    return true;
}

// The second step of a sparse pair, on the zero-run coder's output.
bool SecondStep(uint8_t method, uint8_t level, void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    if (method == kMethodSparseZlib) return ZlibCompress(out, length, in, inLength, level);
    return Bzip2Compress(out, length, in, inLength);
}

bool IsCompressMethod(uint8_t method)
{
    switch (method) {
    case kMethodZlib:
    case kMethodImplode:
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodSparse:
    case kMethodSparseZlib:
    case kMethodSparseBzip2: return true;
    default: return false;
    }
}

// Runs one known pair into candidate (capacity inLength - 1, inLength >= 2);
// false when it gains nothing.
bool RunPair(const CompressionPair& pair, uint8_t* candidate, uint8_t* sparse, const uint8_t* in, uint32_t inLength,
             uint32_t& produced)
{
    const uint32_t capacity = inLength - 1;
    uint32_t length = capacity;
    bool ok = false;
    switch (pair.method) {
    case kMethodZlib: ok = ZlibCompress(candidate, length, in, inLength, pair.level); break;
    case kMethodImplode: return false;  // there is no encoder: never a gain
    case kMethodBzip2: ok = Bzip2Compress(candidate, length, in, inLength); break;
    case kMethodLzma: ok = LzmaCompress(candidate, length, in, inLength); break;
    case kMethodSparse: ok = SparseCompress(candidate, length, in, inLength); break;
    case kMethodSparseZlib:
    case kMethodSparseBzip2: {
        uint32_t sparseLength = capacity;
        if (!SparseCompress(sparse, sparseLength, in, inLength) || sparseLength >= capacity || sparseLength < 2)
            return false;
        length = sparseLength - 1;
        if (!SecondStep(pair.method, pair.level, candidate, length, sparse, sparseLength) ||
            length >= sparseLength - 1)
            return false;
        produced = length;
        return true;
    }
    default: return false;
    }
    if (!ok || length >= capacity) return false;
    produced = length;
    return true;
}

}  // namespace

bool Compress(void* out, uint32_t& length, bool& noIntegrity, const void* in, uint32_t inLength,
              uint32_t pairCount, const CompressionPair* pairs)
{
    noIntegrity = false;
    const uint32_t capacity = length;
    if (pairCount == 0) {
        if (capacity < inLength) return false;
        if (out != in && inLength != 0) Corvalde::Memory::Copy(out, in, inLength);
        length = inLength;
        return true;
    }
    const auto* input = static_cast<const uint8_t*>(in);
    // Three slots of the input length: the best result, the candidate being
    // built (each with its method byte in front), and the sparse pairs'
    // intermediate stream.
    Corvalde::Util::Buffer<16384> scratch;
    uint8_t* slots[2] = {nullptr, nullptr};
    uint8_t* sparse = nullptr;
    if (inLength >= 2) {
        scratch.Allocate(std::size_t(inLength) * 3);
        slots[0] = scratch.data;
        slots[1] = scratch.data + inLength;
        sparse = scratch.data + 2 * std::size_t(inLength);
    }
    int bestSlot = -1;  // -1: the input itself
    uint32_t bestLength = inLength;
    uint8_t bestMethod = 0;
    for (uint32_t i = 0; i < pairCount; ++i) {
        if (!IsCompressMethod(pairs[i].method)) {
            Corvalde::Error::Push(pairs[i].method, "System_SComp::Compress - Unrecognized Compression Type",
                                  Corvalde::Error::kModuleArchive);
            return false;
        }
        if (inLength < 2) continue;  // nothing can gain on fewer than two bytes
        const int slot = bestSlot == 0 ? 1 : 0;
        uint32_t produced = 0;
        if (RunPair(pairs[i], slots[slot] + 1, sparse, input, inLength, produced) && produced < bestLength) {
            slots[slot][0] = pairs[i].method;
            bestSlot = slot;
            bestLength = produced + 1;
            bestMethod = pairs[i].method;
        }
    }
    if (capacity < bestLength) return false;
    if (bestSlot < 0) {
        if (out != in && inLength != 0) Corvalde::Memory::Copy(out, in, inLength);
    } else {
        std::memcpy(out, slots[bestSlot], bestLength);
    }
    length = bestLength;
    noIntegrity = bestSlot < 0 || !IsSelfChecked(bestMethod);
    return true;
}

bool Decompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    const uint32_t expected = length;
    if (inLength == 0 || inLength > expected) return false;
    if (inLength == expected) {
        if (out != in) Corvalde::Memory::Copy(out, in, inLength);
        return true;
    }
    const auto* input = static_cast<const uint8_t*>(in);
    const uint8_t method = input[0];
    Codec steps[2] = {nullptr, nullptr};
    int count = 0;
    if (method > kMethodSparseBzip2 || !DecodeSteps(method, steps, count)) {
        Corvalde::Error::Push(method, "System_SComp::Decompress - Unrecognized Compression Type",
                              Corvalde::Error::kModuleArchive);
        return false;
    }
    const uint8_t* source = input + 1;
    uint32_t sourceLength = inLength - 1;
    Corvalde::Util::Buffer<16384> work;
    const bool overlap = Overlaps(out, expected, in, inLength);
    if (count == 2 || overlap) work.Allocate(expected);
    for (int i = 0; i < count; ++i) {
        // The last step writes into out unless out still holds its input.
        const bool last = i == count - 1;
        uint8_t* target = last ? static_cast<uint8_t*>(out) : work.data;
        if (Overlaps(target, expected, source, sourceLength))
            target = target == work.data ? static_cast<uint8_t*>(out) : work.data;
        uint32_t produced = expected;
        if (!steps[i](target, produced, source, sourceLength)) return false;
        source = target;
        sourceLength = produced;
    }
    if (source != out) Corvalde::Memory::Copy(out, source, sourceLength);
    length = sourceLength;
    return true;
}

// The bounds, per byte of stream:
// - zlib: deflate's densest code is a 258-byte match in 2 bits (1-bit
//   length and distance codes), so 1032 bytes; the wrapper only adds.
// - implode: a match gives at most 518 bytes and costs at least 9 bits (its
//   flag, a 2-bit length code, a 2-bit distance code, 4 low distance bits),
//   so 518 * 8 / 9 < 461 bytes; literals give less.
// - sparse: a record byte stands for at most 130 zeros; literal records give
//   at most what they hold.
// - sparse behind zlib: both bounds in turn, 130 * 1032 (loose, but a bound).
// bzip2 (a 21-byte block can stand for 45.9 MB through its run-length
// stage) and LZMA (adaptive coding makes a repeated match cost a fraction of
// a bit) have none worth using.
uint64_t DecodedLengthBound(uint8_t method, uint64_t streamLength)
{
    switch (method) {
    case kMethodZlib: return 1032 * streamLength;
    case kMethodImplode: return 461 * streamLength;
    case kMethodSparse: return 130 * streamLength;
    case kMethodSparseZlib: return 130 * 1032 * streamLength;
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodSparseBzip2: return UINT64_MAX;
    default: return 0;
    }
}

bool DecodesTo(const void* in, uint32_t inLength, uint32_t expected)
{
    if (inLength < 2) return false;
    const auto* input = static_cast<const uint8_t*>(in);
    uint32_t length = 0;
    switch (input[0]) {
    case kMethodBzip2: return Bzip2DecodedLength(input + 1, inLength - 1, expected, length) && length == expected;
    case kMethodSparseBzip2:
        return Bzip2DecodedLength(input + 1, inLength - 1, expected, length) && expected / 130 <= length;
    case kMethodLzma: return LzmaFills(input + 1, inLength - 1, expected);
    default: return false;
    }
}

}  // namespace System_SComp
