// Compress with one to three methods chosen by the first bytes, then
// decompress: the input comes back, and the compressed form fits the input's
// length (a block that no method shortens is stored as it is).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Quarry/SComp.h"

namespace {

// Every method, zlib at each of its levels (the level is read by zlib only).
constexpr System_SComp::CompressionPair kPairs[] = {
    {System_SComp::kMethodZlib, 0},   {System_SComp::kMethodZlib, 1},        {System_SComp::kMethodZlib, 2},
    {System_SComp::kMethodBzip2, 0},  {System_SComp::kMethodLzma, 0},        {System_SComp::kMethodSparse, 0},
    {System_SComp::kMethodSparseZlib, 0}, {System_SComp::kMethodSparseBzip2, 0},
};
constexpr uint32_t kPairCount = sizeof kPairs / sizeof kPairs[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint32_t count = 1 + data[0] % 3;
    if (size < 1 + count) return 0;
    std::vector<System_SComp::CompressionPair> pairs;
    for (uint32_t i = 0; i < count; ++i) pairs.push_back(kPairs[data[1 + i] % kPairCount]);
    const uint8_t* input = data + 1 + count;
    const uint32_t length = uint32_t(size - 1 - count);
    Corvalde::Error::SetChain(nullptr);

    std::vector<uint8_t> packed(length != 0 ? length : 1);
    uint32_t packedLength = length;
    bool noIntegrity = false;
    if (!System_SComp::Compress(packed.data(), packedLength, noIntegrity, input, length, count, pairs.data()))
        std::abort();
    if (packedLength > length) std::abort();

    std::vector<uint8_t> back(length != 0 ? length : 1);
    uint32_t backLength = length;
    if (length != 0) {
        if (!System_SComp::Decompress(back.data(), backLength, packed.data(), packedLength)) std::abort();
        if (backLength != length || std::memcmp(back.data(), input, length) != 0) std::abort();
    }
    Corvalde::Error::SetChain(nullptr);
    return 0;
}
