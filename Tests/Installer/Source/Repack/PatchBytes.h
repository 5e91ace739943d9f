// Patch containers built by hand for the patch tests: the new-style chunks
// and the legacy header around BSDIFF40 data in our 32-bit form, with the
// run-length packing of BSD0. Only what the tests need to show a fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Installer::Testing {

inline std::string LE32(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[std::size_t(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

inline std::string MD5Of(const std::string& bytes)
{
    uint8_t digest[Hash::MD5::kDigestSize];
    Hash::MD5::Compute(digest, bytes.data(), bytes.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

struct Triple {
    uint32_t x, y, z;
};

// BSDIFF40 with 32-bit numbers; triples are not sign-encoded here.
inline std::string Bsdiff40(const std::vector<Triple>& triples, const std::string& difference,
                            const std::string& extra, uint32_t newSize)
{
    std::string control;
    for (const Triple& t : triples) control += LE32(t.x) + LE32(t.y) + LE32(t.z);
    return "BSDIFF40" + LE32(uint32_t(control.size())) + LE32(0) + LE32(uint32_t(difference.size())) + LE32(0) +
           LE32(newSize) + LE32(0) + control + difference + extra;
}

// The difference data that makes target from source: the common length
// as added bytes, the rest of target as extra bytes.
inline std::string DiffOf(const std::string& source, const std::string& target)
{
    const std::size_t common = std::min(source.size(), target.size());
    std::string difference(common, '\0');
    for (std::size_t i = 0; i < common; ++i) difference[i] = static_cast<char>(target[i] - source[i]);
    return Bsdiff40({{uint32_t(common), uint32_t(target.size() - common), 0}}, difference, target.substr(common),
                    uint32_t(target.size()));
}

// BSD0: {unpacked length (+ header bytes for legacy), literal records}.
inline std::string PackBsd0(const std::string& data, uint32_t headerBytes)
{
    std::string out = LE32(uint32_t(data.size()) + headerBytes);
    for (std::size_t at = 0; at < data.size(); at += 128) {
        const std::size_t n = std::min<std::size_t>(128, data.size() - at);
        out += static_cast<char>(0x80 | (n - 1));
        out += data.substr(at, n);
    }
    return out;
}

// A new-style patch; targetDigest replaces the target's MD5 when given.
inline std::string V2Patch(uint32_t sourceSize, const std::string& sourceMd5, uint32_t targetSize,
                           const std::string& targetMd5, const char* tag, const std::string& data)
{
    return "PTCH" + LE32(uint32_t(16 + 40 + 12 + data.size())) + LE32(sourceSize) + LE32(targetSize) + "MD5_" +
           LE32(40) + sourceMd5 + targetMd5 + "XFRM" + LE32(uint32_t(12 + data.size())) + std::string(tag, 4) + data;
}
inline std::string V2Patch(const std::string& source, const std::string& target, const char* tag,
                           const std::string& data)
{
    return V2Patch(uint32_t(source.size()), MD5Of(source), uint32_t(target.size()), MD5Of(target), tag, data);
}

// A legacy patch: type 1 COPY, 2 BSDP, 4 BSD0, 16 CPOG.
inline std::string LegacyPatch(uint8_t type, const std::string& source, uint32_t targetSize, const std::string& data)
{
    std::string header = std::string("\x18\x00\x04", 3) + static_cast<char>(type);
    header += LE32(Hash::CRC32(source.data(), source.size(), 0)) + LE32(uint32_t(source.size())) +
              LE32(targetSize) + LE32(0) + LE32(0);
    return header + data;
}

}  // namespace Corvalde::Installer::Testing
