// The numbers of script attributes: the decimal reading every operation
// uses, which must agree with strtol held at the 32-bit limits, and the
// hexadecimal pair of the runtime's version, which must never read past
// the text.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Operations/InstallDirectX.h"
#include "Operations/OperationFramework.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    long reference = std::strtol(text.c_str(), nullptr, 10);
    if (reference > INT32_MAX) reference = INT32_MAX;
    if (reference < INT32_MIN) reference = INT32_MIN;
    if (Corvalde::Installer::ReadDecimal(text.c_str()) != static_cast<int32_t>(reference)) std::abort();
    uint32_t first = 0;
    uint32_t second = 0;
    Corvalde::Installer::ReadHexPair(text.c_str(), first, second);
    return 0;
}
