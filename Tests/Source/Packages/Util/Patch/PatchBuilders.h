// Builders of patch bytes for the tests: BSDIFF40 data from explicit
// triples, run-length packing, and the legacy and new-style containers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"

namespace PatchTest {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first whatever the byte order of the host: 24 becomes 18 00 00 00 in hex.
inline void PutU32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Copies exactly four characters without a terminator, so tag must have at least four.
inline void PutTag(Bytes& out, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag[i]));
}

// 32-bit sign-magnitude.
inline uint32_t SM(int64_t value)
{
    // SM(-2) gives 0x80000002. The magnitude has to fit in 31 bits or it would run into the sign
    // bit.
    return value < 0 ? uint32_t(0x80000000u | uint32_t(-value)) : uint32_t(value);
}

// One control entry: x difference bytes, y extra bytes, then z as the move of the old position.
struct Triple {
    uint32_t x;  // raw words: tests set sign bits on purpose
    uint32_t y;
    uint32_t z;
};

// Lays out a 32-byte header, 12 bytes per triple, the difference block and the extra block. The
// triples are never compared with the blocks or with targetSize, so tests can build patches that
// contradict themselves.
inline Bytes Bsdiff(const std::vector<Triple>& control, const Bytes& difference, const Bytes& extra,
                    uint32_t targetSize)
{
    Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // Each header length takes 64 bits, written as a low word and a zero high word.
    PutU32(out, uint32_t(control.size() * 12));
    PutU32(out, 0);
    PutU32(out, uint32_t(difference.size()));
    PutU32(out, 0);
    PutU32(out, targetSize);
    PutU32(out, 0);
    for (const Triple& t : control) {
        PutU32(out, t.x);
        PutU32(out, t.y);
        PutU32(out, t.z);
    }
    out.insert(out.end(), difference.begin(), difference.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Literal records only, at most 128 bytes each.
inline Bytes PackRunLength(const Bytes& data)
{
    Bytes out;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t zeros = 0;
        // The cap of 128 comes from the record byte: seven bits hold the count minus one, at most
        // 127. Longer runs are split over several records.
        while (at + zeros < data.size() && data[at + zeros] == 0 && zeros < 128)
            ++zeros;
        if (zeros > 0) {
            out.push_back(uint8_t(zeros - 1));
            at += zeros;
            continue;
        }
        std::size_t n = 0;
        while (at + n < data.size() && data[at + n] != 0 && n < 128)
            ++n;
        // n is at least 1 here, since data[at] would otherwise have been taken as a zero run
        // above, so n - 1 can't wrap.
        out.push_back(uint8_t(0x80 | (n - 1)));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
        at += n;
    }
    return out;
}

// lengthExtra is added to the stored length only. Legacy patches pass 24 because their length also
// counts the container's header; new-style ones pass 0.
inline Bytes Bsd0(const Bytes& bsdiff, uint32_t lengthExtra)
{
    Bytes out;
    PutU32(out, uint32_t(bsdiff.size()) + lengthExtra);
    Bytes packed = PackRunLength(bsdiff);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// The header is 24 bytes: size, version and type in four, then the source CRC, the two sizes and
// two zero words. headerSize changes just the number written, not the layout, so a test can claim
// 25.
inline Bytes Legacy(uint8_t type, const Bytes& source, uint32_t targetSize, const Bytes& payload,
                    uint8_t version = 4, uint16_t headerSize = 24)
{
    Bytes out;
    out.push_back(uint8_t(headerSize));
    out.push_back(uint8_t(headerSize >> 8));
    out.push_back(version);
    out.push_back(type);
    PutU32(out, Corvalde::Hash::CRC32(source.data(), source.size(), 0));
    PutU32(out, uint32_t(source.size()));
    PutU32(out, targetSize);
    PutU32(out, 0);
    PutU32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes Md5Of(const Bytes& data)
{
    Bytes digest(16);
    Corvalde::Hash::MD5::Compute(digest.data(), data.data(), data.size());
    return digest;
}

// Chunks of 16, 40 and 12 bytes put the transform data at offset 68. The PTCH size holds the
// length of the whole patch, while the MD5_ and XFRM sizes include their own tag and size words.
// The source digest comes before the target's.
inline Bytes V2(const char* tag, const Bytes& source, const Bytes& target, const Bytes& data)
{
    Bytes out;
    PutTag(out, "PTCH");
    PutU32(out, uint32_t(16 + 40 + 12 + data.size()));
    PutU32(out, uint32_t(source.size()));
    PutU32(out, uint32_t(target.size()));
    PutTag(out, "MD5_");
    PutU32(out, 40);
    Bytes a = Md5Of(source), b = Md5Of(target);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    PutTag(out, "XFRM");
    PutU32(out, uint32_t(12 + data.size()));
    PutTag(out, tag);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Appends; a loop rather than insert, which g++ 12 warns about wrongly after
// push_back.
inline void Append(Bytes& out, const Bytes& more)
{
    for (uint8_t b : more)
        out.push_back(b);
}

// A one-triple patch that makes target from source: differences over the
// common length, the rest as extra bytes.
inline Bytes SimpleBsdiff(const Bytes& source, const Bytes& target)
{
    const std::size_t common = std::min(source.size(), target.size());
    Bytes difference(common);
    // The subtraction wraps modulo 256 and the applier's addition wraps back: source 255 and
    // target 1 give 2, and 255 + 2 is 1 again.
    for (std::size_t i = 0; i < common; ++i)
        difference[i] = uint8_t(target[i] - source[i]);
    Bytes extra(target.begin() + long(common), target.end());
    // An empty target gets no triple at all, as a triple that nothing consumes makes the patch
    // invalid.
    if (target.empty())
        return Bsdiff({}, {}, {}, 0);
    return Bsdiff({{uint32_t(common), uint32_t(extra.size()), 0}}, difference, extra, uint32_t(target.size()));
}

// Takes the characters without the terminating zero.
inline Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

}  // namespace PatchTest
