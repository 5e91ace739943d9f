// The checksums taken from zlib, lookup3's two-value hash and the digest
// text form.
#include "Corvalde/Sys/Hash.h"

#include <cstring>

#include <zlib.h>

namespace Corvalde::Hash {

// The _z forms take size_t lengths: the classic ones would cut lengths of
// 4 GiB and more to their low 32 bits. No bytes keep the value: for a null
// buffer zlib answers its start value instead.
uint32_t CRC32(const void* data, std::size_t length, uint32_t previous)
{
    if (length == 0) return previous;
    return uint32_t(crc32_z(previous, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32(const void* data, std::size_t length, uint32_t previous)
{
    if (length == 0) return previous;
    return uint32_t(adler32_z(previous, static_cast<const Bytef*>(data), length));
}

namespace {

inline uint32_t Rot(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

inline uint32_t LoadLittleEndian(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// The last block is copied into a zeroed buffer rather than read as whole
// words in place: bytes missing from it count as zero either way, so the
// result is the published one without reading past the data.
void HashLittle2(const void* data, std::size_t length, uint32_t& primary, uint32_t& secondary)
{
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + uint32_t(length) + primary;
    c += secondary;

    while (length > 12) {
        a += LoadLittleEndian(k);
        b += LoadLittleEndian(k + 4);
        c += LoadLittleEndian(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        primary = c;
        secondary = b;
        return;
    }
    uint8_t last[12] = {};
    std::memcpy(last, k, length);
    a += LoadLittleEndian(last);
    b += LoadLittleEndian(last + 4);
    c += LoadLittleEndian(last + 8);
    Final(a, b, c);
    primary = c;
    secondary = b;
}

}  // namespace Corvalde::Hash

namespace Corvalde::String {

char HexDigit(uint8_t value)
{
    return "0123456789ABCDEF"[value & 0x0F];
}

uint8_t HexValue(char c)
{
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return 0;
}

}  // namespace Corvalde::String

namespace Corvalde {

bool FormatDigestHex(const uint8_t* digest, char* output, std::size_t outputSize)
{
    if (outputSize < kDigestTextSize) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        output[2 * i] = String::HexDigit(uint8_t(digest[i] >> 4));
        output[2 * i + 1] = String::HexDigit(digest[i]);
    }
    output[32] = '\0';
    return true;
}

uint8_t* ParseDigestHex(uint8_t* output, const char* text)
{
    if (text == nullptr || strnlen(text, 33) != 32) return output;
    for (std::size_t i = 0; i < 16; ++i)
        output[i] = uint8_t(String::HexValue(text[2 * i]) * 16 + String::HexValue(text[2 * i + 1]));
    return output;
}

}  // namespace Corvalde
