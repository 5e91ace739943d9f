// A Base64 text from outside (a local peer's service name): the decoder
// stays inside buffers of every size, and what the encoder writes decodes
// back to the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DownloaderUtil.h"

namespace DL = Corvalde::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte picks the output size; exact heap buffers let the
    // sanitizer see one byte too many.
    const std::size_t outSize = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    std::unique_ptr<uint8_t[]> decoded(new uint8_t[outSize]);
    const std::size_t n = DL::Base64Decode(text, length, decoded.get(), outSize);
    if (n % 3 != 0 || (n != 0 && n >= outSize) || n / 3 > length / 4) std::abort();

    std::unique_ptr<char[]> encoded(new char[outSize]);
    const std::size_t e = DL::Base64Encode(data + 1, length, encoded.get(), outSize);
    if (outSize != 0 && (e >= outSize || encoded[e] != '\0')) std::abort();
    std::unique_ptr<uint8_t[]> back(new uint8_t[e / 4 * 3 + 4]);
    const std::size_t b = DL::Base64Decode(encoded.get(), e, back.get(), e / 4 * 3 + 4);
    // The encoded bytes come back as they were; padding decodes to zeros.
    const std::size_t kept = b < length ? b : length;
    if (b != e / 4 * 3 || std::memcmp(back.get(), data + 1, kept) != 0) std::abort();
    for (std::size_t i = kept; i < b; ++i)
        if (back[i] != 0) std::abort();
    return 0;
}
