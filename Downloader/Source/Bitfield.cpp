/*
 * Packs piece flags eight to a byte and keeps the count of clear flags in step, so that Missing
 * needs no scan.
 */
#include "Bitfield.h"

namespace Corvalde::Downloader {

Bitfield::Bitfield(uint32_t length) : bytes_(PackedSize(length), 0), length_(length), missing_(length) {}

void Bitfield::Set(uint32_t i)
{
    // A flag already set must not lower missing_ a second time.
    if (i >= length_ || Test(i)) return;
    bytes_[i / 8] = static_cast<uint8_t>(bytes_[i / 8] | (0x80u >> (i % 8)));
    --missing_;
}

void Bitfield::Clear(uint32_t i)
{
    if (i >= length_ || !Test(i)) return;
    bytes_[i / 8] = static_cast<uint8_t>(bytes_[i / 8] & ~(0x80u >> (i % 8)));
    ++missing_;
}

bool Bitfield::Test(uint32_t i) const { return i < length_ && (bytes_[i / 8] & (0x80u >> (i % 8))) != 0; }

std::string Bitfield::Packed() const { return std::string(bytes_.begin(), bytes_.end()); }

bool Bitfield::Unpack(const uint8_t* bytes, std::size_t count, uint32_t length)
{
    if (count != PackedSize(length)) return false;
    // For length 10 the mask is 0xFF >> 2 = 0x3F, the six spare bits.
    if (length % 8 != 0 && (bytes[count - 1] & (0xFFu >> (length % 8))) != 0) return false;
    std::vector<uint8_t> unpacked(bytes, bytes + count);
    // The spare bits are known to be zero here, so the popcount covers real flags only.
    uint32_t set = 0;
    for (uint8_t byte : unpacked) set += static_cast<uint32_t>(__builtin_popcount(byte));
    bytes_.swap(unpacked);
    length_ = length;
    missing_ = length - set;
    return true;
}

}  // namespace Corvalde::Downloader
