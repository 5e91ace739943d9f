// The transport's handling of what a server stores: the part list of a file
// range under any chunk and split size a transport manifest can give, and
// the digest records of a stored range. Header: md5size, splitsize (int32),
// file size, offset (uint32), length (uint16), digest chunk (uint16), all
// little-endian; the rest is the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Streaming/Manifests.h"
#include "Streaming/Transport.h"

namespace {

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace S = Corvalde::Streaming;
    if (size < 20) return 0;
    S::Manifests::TransportItem transport("Data/f.bin");
    transport.md5Size = int32_t(Le32(data));
    transport.splitSize = int32_t(Le32(data + 4));
    const uint64_t fileSize = Le32(data + 8);
    const uint64_t offset = Le32(data + 12);
    const uint32_t length = uint32_t(data[16]) | uint32_t(data[17]) << 8;
    const uint32_t chunk = uint32_t(data[18]) | uint32_t(data[19]) << 8;
    // Keeps the part count small: digest records widen the stored range up
    // to 33-fold, and a tiny split over it is only slow.
    const bool sane = transport.splitSize <= 0 || transport.splitSize >= 4096;
    if (length > 0 && offset < fileSize && sane) {
        uint64_t skip = 0;
        const auto parts = S::Transport::MakePartList("http://h/Data/f.bin", &transport, fileSize, offset, length, skip);
        for (const auto& part : parts)
            if (part.last < part.first || part.url.empty()) std::abort();
    }
    std::vector<uint8_t> out;
    if (chunk > 0 && S::Transport::VerifyDigests(data + 20, size - 20, chunk, out) && out.size() > size - 20)
        std::abort();
    return 0;
}
