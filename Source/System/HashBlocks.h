// The 64-byte block buffering and final padding that SHA-1 and MD5 share.
// The caller's transform consumes one whole block; the length field's byte
// order (big-endian for SHA-1, little-endian for MD5) stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Corvalde::Hash::Detail {

constexpr std::size_t kBlockSize = 64;

// Feeds length bytes after the used bytes already held in block.
template <class Transform>
inline void FeedBlocks(uint8_t* block, std::size_t used, const uint8_t* p, std::size_t length, Transform transform)
{
    if (used != 0) {
        const std::size_t take = kBlockSize - used;
        if (length < take) {
            std::memcpy(block + used, p, length);
            return;
        }
        std::memcpy(block + used, p, take);
        transform(block);
        p += take;
        length -= take;
    }
    for (; length >= kBlockSize; p += kBlockSize, length -= kBlockSize) transform(p);
    if (length != 0) std::memcpy(block, p, length);
}

// Appends the 0x80 marker and zeros, transforming a block when the marker
// leaves no room for the 8-byte length. On return the first 56 bytes of
// block are ready; the caller stores the length in the last 8 and
// transforms once more.
template <class Transform>
inline void PadFinalBlock(uint8_t* block, std::size_t used, Transform transform)
{
    block[used++] = 0x80;
    if (used > kBlockSize - 8) {
        std::memset(block + used, 0, kBlockSize - used);
        transform(block);
        used = 0;
    }
    std::memset(block + used, 0, kBlockSize - 8 - used);
}

}  // namespace Corvalde::Hash::Detail
