// The BSDIFF40 applier and the run-length unpacker of BSD0 data.
//
// 1. Header numbers and control triples are 32-bit sign-magnitude values;
//    positions are worked out in signed 64-bit arithmetic so that no
//    hostile value can wrap.
// 2. x and y are lengths: a set sign bit fails the patch, even with
//    magnitude 0. z may move the old position backwards.
// 3. Every copy is checked against its block and the target first.
// 4. Source bytes outside the source add nothing.
// 5. Copies and additions run in pieces of kPiece bytes; a digest takes
//    each piece right after it is made, so the bytes are read from the
//    cache rather than in a second pass over memory.
#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Memory.h"
#include "Patch/Bsdiff.h"

namespace Corvalde::Patch {

namespace {

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t SignMagnitude(uint32_t raw)
{
    int64_t magnitude = raw & 0x7FFFFFFFu;
    return (raw & 0x80000000u) ? -magnitude : magnitude;
}

constexpr int64_t kPiece = 64 * 1024;

}  // namespace

void CopyDigesting(uint8_t* target, const uint8_t* from, std::size_t count, Hash::MD5::Context* digest)
{
    if (digest == nullptr) {
        if (count != 0) std::memcpy(target, from, count);
        return;
    }
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min<std::size_t>(kPiece, count - done);
        std::memcpy(target + done, from + done, n);
        Hash::MD5::Update(*digest, target + done, n);
        done += n;
    }
}

bool ApplyBsdiff(const uint8_t* patch, std::size_t length, uint8_t* target, std::size_t targetSize,
                 const uint8_t* source, std::size_t sourceSize, Hash::MD5::Context* digest)
{
    if (length < kBsdiffHeaderSize || std::memcmp(patch, "BSDIFF40", 8) != 0)
        return false;
    const int64_t controlLength = SignMagnitude(ReadU32(patch + 8));
    const int64_t differenceLength = SignMagnitude(ReadU32(patch + 16));
    const int64_t newSize = SignMagnitude(ReadU32(patch + 24));
    if (controlLength < 0 || differenceLength < 0 || newSize != int64_t(targetSize))
        return false;

    const int64_t total = int64_t(length);
    const int64_t controlEnd = int64_t(kBsdiffHeaderSize) + controlLength;
    const int64_t differenceEnd = controlEnd + differenceLength;
    if (differenceEnd > total)
        return false;

    int64_t control = kBsdiffHeaderSize;
    int64_t difference = controlEnd;
    int64_t extra = differenceEnd;
    int64_t newPos = 0;
    int64_t oldPos = 0;
    const int64_t newEnd = int64_t(targetSize);
    const int64_t oldEnd = int64_t(sourceSize);

    while (newPos < newEnd) {
        if (control + 12 > controlEnd)
            return false;
        const uint32_t rawX = ReadU32(patch + control);
        const uint32_t rawY = ReadU32(patch + control + 4);
        const int64_t z = SignMagnitude(ReadU32(patch + control + 8));
        control += 12;
        if ((rawX | rawY) & 0x80000000u)
            return false;
        const int64_t x = rawX;
        const int64_t y = rawY;

        if (newPos + x > newEnd || difference + x > differenceEnd)
            return false;
        for (int64_t done = 0; done < x;) {
            const int64_t n = std::min(kPiece, x - done);
            uint8_t* out = target + newPos + done;
            std::memcpy(out, patch + difference + done, std::size_t(n));
            // Only the part of [at, at + n) inside the source adds.
            const int64_t at = oldPos + done;
            const int64_t from = at < 0 ? 0 : at;
            const int64_t to = at + n > oldEnd ? oldEnd : at + n;
            for (int64_t i = from; i < to; ++i)
                out[i - at] = uint8_t(out[i - at] + source[i]);
            if (digest != nullptr)
                Hash::MD5::Update(*digest, out, std::size_t(n));
            done += n;
        }
        newPos += x;
        difference += x;

        if (newPos + y > newEnd || extra + y > total)
            return false;
        CopyDigesting(target + newPos, patch + extra, std::size_t(y), digest);
        newPos += y;
        extra += y;
        oldPos += x + z;
    }
    return control == controlEnd && difference == differenceEnd && extra == total;
}

bool UnpackRunLength(const uint8_t* packed, std::size_t packedSize, uint8_t* output, std::size_t outputSize)
{
    std::size_t in = 0;
    std::size_t out = 0;
    while (out < outputSize) {
        if (in >= packedSize)
            return false;
        const uint8_t record = packed[in++];
        std::size_t count = std::size_t(record & 0x7F) + 1;
        if (record & 0x80) {
            if (count > packedSize - in)
                return false;
            const std::size_t keep = count < outputSize - out ? count : outputSize - out;
            std::memcpy(output + out, packed + in, keep);
            in += count;
            out += keep;
        } else {
            const std::size_t keep = count < outputSize - out ? count : outputSize - out;
            std::memset(output + out, 0, keep);
            out += keep;
        }
    }
    return true;
}

uint8_t* UnpackBsd0(const uint8_t* data, std::size_t size, uint32_t headerBytes, std::size_t& unpackedSize)
{
    unpackedSize = 0;
    if (size < 4)
        return nullptr;
    const uint32_t claimed = ReadU32(data);
    // Below the header and the BSDIFF40 header there is nothing to apply,
    // and "length - header" would wrap.
    if (uint64_t(claimed) < uint64_t(headerBytes) + kBsdiffHeaderSize)
        return nullptr;
    const std::size_t length = claimed - headerBytes;
    // A longer claim than the records can unpack to is damage, refused
    // before anything is allocated.
    if (uint64_t(length) > uint64_t(size - 4) * kMaxRunLength)
        return nullptr;
    auto* output = static_cast<uint8_t*>(Memory::AllocateUnchecked(length));
    if (output == nullptr)
        return nullptr;
    if (!UnpackRunLength(data + 4, size - 4, output, length)) {
        Memory::Free(output);
        return nullptr;
    }
    unpackedSize = length;
    return output;
}

}  // namespace Corvalde::Patch
