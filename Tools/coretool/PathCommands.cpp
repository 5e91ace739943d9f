// coretool path: the path functions and the special folders.
//
//   path name PATH | ext PATH          name= / extension=
//   path join DIR NAME [--size N]      ok=, path=
//   path split PATH [--size N]         ok=, directory=, name=
//   path shared | temp-items           ok=, path=
//
// Output buffers hold 1024 bytes unless --size says otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/Path.h"
#include "Tool.h"

namespace Coretool {
namespace {

namespace File = Corvalde::File;

constexpr uint64_t kPathSize = 1024;

int PrintFolder(bool (*find)(char*, std::size_t))
{
    std::vector<char> buffer(kPathSize);
    bool ok = find(buffer.data(), buffer.size());
    std::printf("ok=%d\n", ok ? 1 : 0);
    if (!ok) return kFailed;
    std::printf("path=%s\n", buffer.data());
    return kOk;
}

int PathGroup(const Arguments& args)
{
    const char* usage = "path name|ext PATH | join DIR NAME [--size N] | split PATH [--size N] | shared | temp-items";
    if (args.empty()) return Usage("%s", usage);
    const std::string& command = args[0];
    Options options(args, 1, {"--size"});
    if (!options.ok()) return Usage("%s", options.error().c_str());
    const Arguments& positional = options.positional();
    uint64_t size = 0;
    if (!options.GetUnsigned("--size", size, kPathSize) || size > (1u << 20)) return Usage("%s", usage);

    if ((command == "name" || command == "ext") && positional.size() == 1) {
        const char* path = positional[0].c_str();
        if (command == "name") std::printf("name=%s\n", File::FindFileNameConst(path));
        else std::printf("extension=%s\n", File::FindExtensionConst(path));
        return kOk;
    }
    if (command == "join" && positional.size() == 2) {
        std::vector<char> output(size + 1);  // never empty, so data() is a real buffer
        bool ok = File::JoinPath(output.data(), size, positional[0].c_str(), positional[1].c_str()) != nullptr;
        std::printf("ok=%d\n", ok ? 1 : 0);
        if (!ok) return kFailed;
        std::printf("path=%s\n", output.data());
        return kOk;
    }
    if (command == "split" && positional.size() == 1) {
        std::vector<char> directory(size + 1), name(size + 1);
        bool ok = File::SplitPath(positional[0].c_str(), directory.data(), size, name.data(), size);
        std::printf("ok=%d\ndirectory=%s\nname=%s\n", ok ? 1 : 0, directory.data(), name.data());
        return ok ? kOk : kFailed;
    }
    if (command == "shared" && positional.empty()) return PrintFolder(File::GetSharedFolder);
    if (command == "temp-items" && positional.empty()) return PrintFolder(File::GetTemporaryItemsFolder);
    return Usage("%s", usage);
}

}  // namespace

CORETOOL_GROUP("path", "path functions and special folders", PathGroup);

}  // namespace Coretool
