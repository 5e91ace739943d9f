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

constexpr uint8_t kMethods[] = {System_SComp::kMethodZlib,   System_SComp::kMethodBzip2,
                                System_SComp::kMethodLzma,   System_SComp::kMethodSparse,
                                System_SComp::kMethodSparseZlib, System_SComp::kMethodSparseBzip2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint32_t count = 1 + data[0] % 3;
    if (size < 1 + count) return 0;
    std::vector<System_SComp::CompressionPair> pairs;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t choice = data[1 + i];
        // The level (read by zlib only) takes the two top bits.
        pairs.push_back({kMethods[(choice & 0x3F) % sizeof kMethods], uint8_t(choice >> 6)});
    }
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
