// Bencode from outside (tracker answers, metainfo files): decoding never
// fails hard, and what it decodes encodes canonically to a text that
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Bencode.h"

using namespace Corvalde::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::size_t position = 0;
    const BencodeValue value = DecodeValue(data, position, size);
    if (value.kind == BencodeValue::kNone) return 0;
    if (position > size || value.spanEnd != position) std::abort();
    const std::string once = EncodeValue(value);
    std::size_t again = 0;
    const BencodeValue decoded = DecodeValue(reinterpret_cast<const uint8_t*>(once.data()), again, once.size());
    if (again != once.size() || EncodeValue(decoded) != once) std::abort();
    if (value.kind == BencodeValue::kInteger && once != EncodeInteger(value.integer)) std::abort();
    if (value.kind == BencodeValue::kString && once != EncodeString(value.text)) std::abort();
    return 0;
}
