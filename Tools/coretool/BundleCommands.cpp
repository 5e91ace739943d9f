// coretool bundle: the bundle path and the folder that holds it.
#include <climits>
#include <cstdio>

#include "Corvalde/Sys/Process.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

int BundleGroup(const Arguments& args)
{
    if (!args.empty()) return Usage("bundle");
    char path[PATH_MAX];
    char directory[PATH_MAX];
    const bool havePath = Corvalde::Process::GetBundlePath(path, sizeof path);
    const bool haveDirectory = Corvalde::Process::GetBundleDirectory(directory, sizeof directory);
    std::printf("path=%s\ndirectory=%s\n", path, directory);
    return havePath && haveDirectory ? kOk : kFailed;
}

TOOL_GROUP("bundle", "print the bundle path and its folder", BundleGroup);

}  // namespace
}  // namespace Toolframe
