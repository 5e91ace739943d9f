// One flag per piece and the count of clear flags.
//
// The packed form is ceil(n / 8) bytes with piece 0 in the most significant
// bit of byte 0; the spare low bits of the last byte are zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Downloader {

class Bitfield {
public:
    explicit Bitfield(uint32_t length = 0);

    void Set(uint32_t i);
    void Clear(uint32_t i);
    // False for an index beyond the length.
    bool Test(uint32_t i) const;
    uint32_t Length() const { return length_; }
    uint32_t Missing() const { return missing_; }

    std::string Packed() const;
    static std::size_t PackedSize(uint32_t length) { return (std::size_t(length) + 7) / 8; }
    // False (the field unchanged) unless count is exactly PackedSize(length)
    // and every spare bit is zero.
    bool Unpack(const uint8_t* bytes, std::size_t count, uint32_t length);

private:
    std::vector<uint8_t> bytes_;
    uint32_t length_ = 0;
    uint32_t missing_ = 0;
};

}  // namespace Corvalde::Downloader
