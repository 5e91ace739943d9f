// The desktop entry of a user-dirs.dirs file, line by line as the folder
// lookup reads it; a found value is a NUL-ended path that fits its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/SpecialFolders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    char path[256];
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (Corvalde::Platform::ParseDesktopLine(line.c_str(), "/home/fuzz", path, sizeof path) &&
            std::strlen(path) >= sizeof path)
            std::abort();
        at = end + 1;
    }
    return 0;
}
