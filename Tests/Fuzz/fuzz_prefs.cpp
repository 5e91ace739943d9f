// A preference file: every record the reader finds is appended to a new
// file, which reads back to itself; and the byte encoding of the whole
// input decodes to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QRegCompat/PrefsFile.h"

namespace {

namespace Q = Corvalde::QReg;

Corvalde::STL::String Rewrite(const void* data, std::size_t size)
{
    Q::MemorySource source(data, size);
    Q::PrefsReader reader(source);
    Corvalde::STL::String out;
    char type = 0;
    Corvalde::STL::String path;
    Q::RegistryValue value;
    while (reader.Next(type, path, value)) Q::AppendRecord(out, path.c_str(), value);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Corvalde::STL::String once = Rewrite(data, size);
    const Corvalde::STL::String twice = Rewrite(once.data(), once.size());
    if (once != twice) std::abort();

    Corvalde::STL::String encoded;
    Q::EncodeBytes(reinterpret_cast<const char*>(data), size, encoded);
    for (char c : encoded)
        if (c < 0x20 || c > 0x7F) std::abort();
    Corvalde::STL::String decoded;
    Q::DecodeBytes(encoded.data(), encoded.size(), decoded);
    if (decoded.size() != size || (size != 0 && std::memcmp(decoded.data(), data, size) != 0)) std::abort();
    return 0;
}
