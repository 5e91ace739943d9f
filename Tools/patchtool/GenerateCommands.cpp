// patchtool generate [--patchlist P]... [--installer-path DIR] [--option NAME=VALUE]...
//                    [--public-key-hex M E] [--passes N]
//   runs the patch file-list generator N times (default 1) in one process,
//   as start-up does while the bundle state word stays non-zero; nothing is
//   installed between passes. Per pass: pass=, code=, message=,
//   restart-mode=, component-folder=, current-patch= and script= (the path
//   when a script was written). --public-key-hex sets the key of both the
//   authentication and the script's replace element. Exit 1 when the last
//   pass failed (code above 2). --installer-path and --option do what the
//   tool's global options of the same names do. As start-up does, each pass
//   holds the first candidate open as its working archive while the
//   generator runs, so the script's notes come from it.
#include <cstdio>
#include <string>
#include <vector>

#include "App/CommandLine.h"
#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "Patch/GeneratePatchFileList.h"
#include "Patch/PatchPlanState.h"
#include "Patch/ScriptSections.h"
#include "Quarry/QFile.h"
#include "StartupOptions.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

void PrintValue(const char* key, const Corvalde::STL::String& value)
{
    std::printf("%s=", key);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
}

// Start-up's priority for the archive it found patch.cmd in.
constexpr int32_t kWorkingPriority = 1000;

constexpr const char* kGenerateUsage =
    "generate [--patchlist P]... [--installer-path DIR] [--option NAME=VALUE]... [--public-key-hex M E] [--passes N]";

int GenerateGroup(const Arguments& args)
{
    std::vector<std::string> commandLine = {"installer"};
    std::string working;
    std::string modulus;
    std::string exponent;
    long passes = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--patchlist" && i + 1 < args.size()) {
            commandLine.push_back("--patchlist");
            commandLine.push_back(args[++i]);
            if (working.empty()) working = args[i];
        } else if (args[i] == "--installer-path" && i + 1 < args.size()) {
            InstallerPathOption(args[++i].c_str());
        } else if (args[i] == "--option" && i + 1 < args.size()) {
            if (!OptionOption(args[++i].c_str())) return Usage("%s", kGenerateUsage);
        } else if (args[i] == "--public-key-hex" && i + 2 < args.size()) {
            modulus = args[++i];
            exponent = args[++i];
        } else if (args[i] == "--passes" && i + 1 < args.size()) {
            char* end = nullptr;
            passes = std::strtol(args[++i].c_str(), &end, 10);
            if (end == nullptr || *end != '\0' || passes < 1) return Usage("%s", kGenerateUsage);
        } else {
            return Usage("%s", kGenerateUsage);
        }
    }
    std::vector<const char*> argv;
    for (const std::string& argument : commandLine) argv.push_back(argument.c_str());
    Installer::ParseCommandLine(static_cast<int>(argv.size()), argv.data());

    Installer::PatchPlanState& state = Installer::GetPatchPlanState();
    if (!modulus.empty()) state.publicKey = Corvalde::STL::String((modulus + "/" + exponent + "/ARCHIVE").c_str());
    Installer::InstallerState& installer = Installer::GetInstallerState();
    const Corvalde::STL::String script = Installer::GetTempDataFolder() + Installer::kPatchScriptName;
    Installer::InstallerResult result;
    for (long pass = 1; pass <= passes; ++pass) {
        Corvalde::File::Delete(script.c_str());
        Corvalde::Quarry::Archive* held = nullptr;
        if (!working.empty()) {
            const Corvalde::STL::String path =
                Installer::ToPosixPath(Installer::GetInstallerPath() + Corvalde::STL::String(working.c_str()));
            if (!QFileOpenArchive(path.c_str(), kWorkingPriority, 0, &held)) held = nullptr;
        }
        result = Installer::PatchList::GeneratePatchFileList();
        if (held != nullptr) QFileCloseArchive(held);
        std::printf("pass=%ld\ncode=%d\n", pass, result.code);
        PrintValue("message", result.message);
        std::printf("restart-mode=%d\n", installer.restartMode);
        PrintValue("component-folder", state.lastComponentFolder);
        PrintValue("current-patch", installer.currentPatchText);
        PrintValue("script", Corvalde::File::IsFile(script.c_str()) ? script : Corvalde::STL::String());
    }
    return Installer::IsFailure(result) ? kFailed : kOk;
}

TOOL_GROUP("generate", "the patch's install script from the patch archives (generate [--patchlist P]... "
                       "[--installer-path DIR] [--option NAME=VALUE]... [--public-key-hex M E] [--passes N])",
           GenerateGroup);

}  // namespace
}  // namespace Toolframe
