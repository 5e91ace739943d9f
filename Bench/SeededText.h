// Seeded text for benchmark data: words and numbers, as game data files
// compress (zlib packs it to about a third).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace BenchData {

inline std::string SeededText(std::size_t size, uint32_t seed)
{
    static const char* const kWords[] = {"archive ", "sector ",  "install ", "patch ",  "volume ", "member ",
                                         "block ",   "table ",   "stream ",  "target ", "queue ",  "worker ",
                                         "buffer ",  "record ",  "script ",  "folder ", "disc ",   "rollback\n"};
    std::string data;
    data.reserve(size + 16);
    uint32_t x = 2463534242u ^ (seed * 2654435761u);
    while (data.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data += kWords[x % (sizeof kWords / sizeof kWords[0])];
        // Numbers keep the text from repeating too neatly.
        if ((x >> 8) % 5 == 0) data += std::to_string(x % 10000);
    }
    data.resize(size);
    return data;
}

} // namespace BenchData
