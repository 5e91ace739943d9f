// Shared pieces of the fuzz targets: the fixed old file that patches apply
// to, and an in-memory archive made from it.
//
// seeds.py writes its patch seeds against the same bytes; keep the two
// formulas equal.
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalde::Fuzz {

// 4096 bytes that look random but are cheap to rebuild anywhere:
// byte i is the top byte of i * 2654435761 in 32 bits.
inline std::vector<uint8_t> FixedOldFile()
{
    std::vector<uint8_t> bytes(4096);
    for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 2654435761u) >> 24);
    return bytes;
}

// The name the base archive holds the old file under, which the patch
// seeds patch.
constexpr const char* kBaseFileName = "Data\\base.bin";

}  // namespace Corvalde::Fuzz
