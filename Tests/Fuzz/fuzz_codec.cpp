// One compressed block: the first four bytes (little-endian, modulo
// 256 KiB + 1) give the expected size, the rest is the block. Decoded out of
// place and in place, the result never passes the capacity and both agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Quarry/SComp.h"

namespace {
constexpr uint32_t kMaxExpected = 256 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t(data[i]) << (8 * i);
    const uint32_t expected = word % (kMaxExpected + 1);
    const uint8_t* block = data + 4;
    const uint32_t blockLength = uint32_t(size - 4);
    Corvalde::Error::SetChain(nullptr);

    // Exactly the capacity, so that the address sanitizer sees any write past it.
    std::vector<uint8_t> out(expected);
    uint32_t outLength = expected;
    const bool outOk = System_SComp::Decompress(out.data(), outLength, block, blockLength);
    if (outOk && outLength > expected) std::abort();

    std::vector<uint8_t> place(expected > blockLength ? expected : blockLength);
    if (blockLength != 0) std::memcpy(place.data(), block, blockLength);
    uint32_t placeLength = expected;
    const bool placeOk = System_SComp::Decompress(place.data(), placeLength, place.data(), blockLength);
    if (placeOk && placeLength > expected) std::abort();

    if (outOk != placeOk) std::abort();
    if (outOk && (outLength != placeLength || std::memcmp(out.data(), place.data(), outLength) != 0)) std::abort();
    Corvalde::Error::SetChain(nullptr);
    return 0;
}
