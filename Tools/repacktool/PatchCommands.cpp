// repacktool apply-patch [--name N] OLD PATCH OUT
//     Applies PATCH to OLD with ApplyPatch and prints "CODE: message". OUT
//     is written (whole, through a temporary name beside it) only on
//     success. N names the output in messages (default: OUT).
// repacktool patch-needs-source PATCH
//     Prints "true" when applying PATCH needs the old file, else "false".
// Exit 0 on success, 1 when the patch failed, 2 on a usage error or a file
// that cannot be read or written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Corvalde/Sys/Buffer.h"
#include "Repack/ApplyPatch.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int ApplyPatchGroup(const Arguments& args)
{
    static const char* const kUsage = "apply-patch [--name N] OLD PATCH OUT";
    const Options options(args, 0, {"--name"});
    if (!options.ok() || options.positional().size() != 3) return Usage("%s", kUsage);
    const std::string& old = options.positional()[0];
    const std::string& patch = options.positional()[1];
    const std::string& out = options.positional()[2];
    std::string source;
    std::string data;
    if (!ReadWholeFile(old, source)) return BadInput("cannot read %s", old.c_str());
    if (!ReadWholeFile(patch, data)) return BadInput("cannot read %s", patch.c_str());
    const std::string name = options.Get("--name", out);

    Corvalde::Util::Buffer<0, uint8_t> output;
    Installer::InstallerResult result;
    Installer::ApplyPatch(result, name.c_str(), source.data(), source.size(), 0, data.data(), data.size(), output);
    if (!Installer::IsFailure(result) && !WriteFileWhole(out, output.data, output.size)) {
        return BadInput("cannot write %s", out.c_str());
    }
    std::printf("%d: %s\n", result.code, result.message.c_str());
    return Installer::IsFailure(result) ? kFailed : kOk;
}

int PatchNeedsSourceGroup(const Arguments& args)
{
    const Options options(args, 0, {});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", "patch-needs-source PATCH");
    std::string data;
    if (!ReadWholeFile(options.positional()[0], data)) {
        return BadInput("cannot read %s", options.positional()[0].c_str());
    }
    std::printf("%s\n", Installer::PatchNeedsSource(data.data(), data.size()) ? "true" : "false");
    return kOk;
}

}  // namespace

TOOL_GROUP("apply-patch", "apply a patch: apply-patch [--name N] OLD PATCH OUT (prints CODE: message)",
           ApplyPatchGroup);
TOOL_GROUP("patch-needs-source", "whether a patch needs its old file: patch-needs-source PATCH",
           PatchNeedsSourceGroup);

}  // namespace Toolframe
