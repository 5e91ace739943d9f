// coretool path: the path functions and the special folders. A command with
// one result prints it alone on success, so that scripts can use the line as
// it stands; split prints directory= and name= and then "ok=1". A failure
// prints "ok=0 err=N" with the last file error.
//
//   path abs PATH [--resolve] [--size N]   the absolute path
//   path root PATH                         the root length
//   path name PATH | ext PATH              the file name / the extension
//   path join DIR NAME [--size N]          the joined path
//   path split PATH [--size N]             directory=, name=
//   path shared | temp-items               the folder
//
// Output buffers hold 1024 bytes unless --size says otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace File = Corvalde::File;

constexpr uint64_t kPathSize = 1024;
constexpr uint64_t kLargestSize = 1u << 20;

const char kUsage[] =
    "path abs PATH [--resolve] [--size N] | root PATH | name PATH | ext PATH | join DIR NAME [--size N] | "
    "split PATH [--size N] | shared | temp-items";

int Status(bool ok)
{
    if (ok) std::printf("ok=1\n");
    else std::printf("ok=0 err=%u\n", File::GetLastError());
    return ok ? kOk : kFailed;
}

int PrintValue(bool ok, const char* value)
{
    if (!ok) return Status(false);
    std::printf("%s\n", value);
    return kOk;
}

int PathGroup(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kUsage);
    const std::string& command = args[0];
    Options options(args, 1, {"--size"}, {"--resolve"});
    if (!options.ok()) return Usage("%s", options.error().c_str());
    const Arguments& positional = options.positional();
    uint64_t size = 0;
    if (!options.GetUnsigned("--size", size, kPathSize) || size > kLargestSize) return Usage("%s", kUsage);
    // One byte more than the size given, so that even size 0 has a buffer.
    std::vector<char> first(size + 1), second(size + 1);

    if (command == "abs" && positional.size() == 1) {
        bool ok = File::MakeAbsolutePath(positional[0].c_str(), first.data(), static_cast<uint32_t>(size),
                                         options.Has("--resolve"));
        return PrintValue(ok, first.data());
    }
    if (command == "root" && positional.size() == 1) {
        std::printf("%u\n", File::GetRootLength(positional[0].c_str()));
        return kOk;
    }
    if ((command == "name" || command == "ext") && positional.size() == 1) {
        const char* path = positional[0].c_str();
        return PrintValue(true, command == "name" ? File::FindFileNameConst(path) : File::FindExtensionConst(path));
    }
    if (command == "join" && positional.size() == 2) {
        bool ok = File::JoinPath(first.data(), size, positional[0].c_str(), positional[1].c_str()) != nullptr;
        return PrintValue(ok, first.data());
    }
    if (command == "split" && positional.size() == 1) {
        bool ok = File::SplitPath(positional[0].c_str(), first.data(), size, second.data(), size);
        std::printf("directory=%s\nname=%s\n", first.data(), second.data());
        return Status(ok);
    }
    if (command == "shared" && positional.empty()) {
        bool ok = File::GetSharedFolder(first.data(), size);
        return PrintValue(ok, first.data());
    }
    if (command == "temp-items" && positional.empty()) {
        bool ok = File::GetTemporaryItemsFolder(first.data(), size);
        return PrintValue(ok, first.data());
    }
    return Usage("%s", kUsage);
}

}  // namespace

TOOL_GROUP("path", "path functions and special folders", PathGroup);

}  // namespace Toolframe
