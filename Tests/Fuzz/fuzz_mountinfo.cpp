// The mount table's lines as the volume walk reads them, and the label
// names beside them: a parsed line has an absolute mount point, numbers
// and a type, and no decoding ever grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Platform = Corvalde::Platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        Platform::MountEntry entry;
        if (Platform::ParseMountInfoLine(line, entry) &&
            (entry.mountPoint.empty() || entry.mountPoint[0] != '/' || entry.fileSystem.empty() ||
             entry.mountPoint.size() > line.size() || entry.source.size() > line.size()))
            std::abort();
        if (Platform::DecodeLabelName(line).size() > line.size()) std::abort();
        at = end + 1;
    }
    return 0;
}
