// qpktool --streaming MANIFEST: starts the streaming layer from the manifest
// (its folder is the data directory) before the command runs, so that the
// command's archives are read through it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Streaming/Streaming.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

bool StartStreaming(const char* value)
{
    if (value == nullptr || value[0] == '\0') return false;
    const std::string folder = std::filesystem::absolute(value).parent_path().string();
    if (Corvalde::Streaming::InitializeStreaming(value, nullptr, nullptr, folder.c_str(), false)) return true;
    std::vector<const Corvalde::Error::Record*> found;
    Corvalde::Error::FindByModule(Corvalde::Error::GetChain(), Corvalde::Error::kModuleStreaming, found);
    for (const Corvalde::Error::Record* record : found) std::fprintf(stderr, "error=%s\n", record->text);
    std::fprintf(stderr, "streaming=0\n");
    return true;  // the command runs without streaming, as the installer would
}

TOOL_GLOBAL_OPTION("--streaming", true, "start the streaming layer from MANIFEST before the command", StartStreaming);

}  // namespace
}  // namespace Toolframe
