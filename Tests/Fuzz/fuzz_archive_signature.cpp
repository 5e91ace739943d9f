// The signature attribute of the archive element: a key and a text from the
// script, split at '/' and decoded from hexadecimal.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Operations/OpenArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace I = Corvalde::Installer;
    const std::string value(reinterpret_cast<const char*>(data), size);
    const char* attributes[] = {"signature", value.c_str(), nullptr};
    I::InstallerResult result;
    I::FileOperation* out = nullptr;
    I::CreateWithAttributes<I::OpenArchive>(result, &out, attributes);
    std::unique_ptr<I::FileOperation> owned(out);
    return 0;
}
