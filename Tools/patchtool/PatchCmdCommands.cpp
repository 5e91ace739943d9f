// patchtool patchcmd (--archive QPK [--name N] | --file F) [--install-path DIR]
//   reads one patch command file into a fresh record and prints every field,
//   the planner's flags and texts, restart-mode=, code= and message=.
// patchtool product
//   finds the installed product: install-folder=, uninstall-location=,
//   code= and message=.
// patchtool check version [--product] [--install-path DIR] LINE CHECK
// patchtool check component --install-path DIR LINE CHECK
// patchtool check language VALUE
//   one condition of a command file; CHECK is LessThan, EqualTo or
//   NotEqualTo. Prints code= and message= (and source-version= or
//   language=).
// The install folder defaults to the installer's own folder; the component
// locators look below it, as they do once start-up has found the product. Exit 1 when the
// result is a failure (code above 2).
#include <cstdio>
#include <cstring>
#include <string>

#include "Engine/ApplicationServices.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/QPKArchive.h"
#include "Engine/StringUtilities.h"
#include "Patch/InstalledProduct.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Patch/ProductLayout.h"
#include "Patch/VersionChecks.h"
#include "ToolFrame.h"
#include "Version/ProductTables.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

void PrintText(const char* key, const Corvalde::STL::String& value)
{
    std::printf("%s=", key);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
}

int PrintResult(const Installer::InstallerResult& result)
{
    std::printf("code=%d\n", result.code);
    PrintText("message", result.message);
    return Installer::IsFailure(result) ? kFailed : kOk;
}

Corvalde::STL::String InstallFolder(const Options& options)
{
    if (!options.Has("--install-path")) return Installer::GetInstallerPath();
    return Installer::InstallFolderForm(AbsolutePath(options.Get("--install-path")).c_str());
}

int PatchCmdGroup(const Arguments& args)
{
    const char* usage = "patchcmd (--archive QPK [--name N] | --file F) [--install-path DIR]";
    Options options(args, 0, {"--archive", "--name", "--file", "--install-path"});
    if (!options.ok() || !options.positional().empty() || options.Has("--archive") == options.Has("--file"))
        return Usage("%s", usage);
    Installer::QPKArchive archive;
    if (options.Has("--file")) {
        Installer::SetOption(Installer::kOptionExternalPatchCmd, AbsolutePath(options.Get("--file")).c_str());
    } else {
        const Installer::InstallerResult opened = archive.Open(options.Get("--archive").c_str(), 0, 0);
        if (Installer::IsFailure(opened)) return PrintResult(opened);
    }
    // As the generator does before it parses: the component locators look
    // below the product's folder.
    const Corvalde::STL::String folder = InstallFolder(options);
    Corvalde::Version::SetProductBInstallPath(Installer::ToPosixPath(folder).c_str());
    Installer::PatchSettings settings = Installer::MakeInitialPatchSettings();
    const Installer::InstallerResult result = Installer::PatchList::ParsePatchCmd(
        folder.c_str(), archive.GetHandle(), settings, options.Get("--name", "patch.cmd").c_str());
    archive.Close();

    const Installer::PatchPlanState& state = Installer::GetPatchPlanState();
    std::printf("patch-index=%d\nuniversal=%d\n", settings.patchIndex, settings.universal ? 1 : 0);
    PrintText("launcher", settings.launcher);
    PrintText("patch-version", settings.patchVersion);
    PrintText("shortcut-name", settings.shortcutName);
    PrintText("component", settings.component);
    PrintText("dest-base-build", settings.destBaseBuildNumber);
    PrintText("source-base-build", settings.sourceBaseBuildNumber);
    PrintText("language", settings.language);
    std::printf("patch-type=%d\n", settings.patchType);
    std::printf("tools-patch=%d\nignore-backup=%d\nfix-fonts=%d\n", state.toolsPatch ? 1 : 0,
                state.ignoreBackupArchives ? 1 : 0, state.fixFonts ? 1 : 0);
    PrintText("target-version", state.targetVersion);
    PrintText("source-version", state.sourceVersion);
    std::printf("repair-list=%s\n", state.repairList.c_str());
    std::printf("restart-mode=%d\n", Installer::GetInstallerState().restartMode);
    return PrintResult(result);
}

int ProductGroup(const Arguments& args)
{
    if (!args.empty()) return Usage("product");
    Corvalde::STL::String folder;
    Corvalde::STL::String uninstall;
    const Installer::InstallerResult result = Installer::PatchList::FindInstalledProduct(folder, uninstall);
    PrintText("install-folder", folder);
    PrintText("uninstall-location", uninstall);
    return PrintResult(result);
}

Installer::VersionCheck CheckNamed(const std::string& name)
{
    if (name == "LessThan") return Installer::CheckVersionLessThan;
    if (name == "EqualTo") return Installer::CheckVersionEqualTo;
    if (name == "NotEqualTo") return Installer::CheckVersionNotEqualTo;
    return nullptr;
}

int CheckGroup(const Arguments& args)
{
    const char* usage = "check version [--product] [--install-path DIR] LINE CHECK | check component "
                        "--install-path DIR LINE CHECK | check language VALUE";
    if (args.empty()) return Usage("%s", usage);
    Options options(args, 1, {"--install-path"}, {"--product"});
    if (!options.ok()) return Usage("%s", usage);
    const Arguments& words = options.positional();
    if (args[0] == "language" && words.size() == 1) {
        char code[5];
        const Installer::InstallerResult result = Installer::SetLanguage(words[0].c_str(), code);
        std::printf("language=%s\n", code);
        return PrintResult(result);
    }
    if (words.size() != 2 || CheckNamed(words[1]) == nullptr) return Usage("%s", usage);
    const Installer::VersionCheck check = CheckNamed(words[1]);
    if (args[0] == "version") {
        const Installer::InstallerResult result = Installer::CompareVersion(
            InstallFolder(options).c_str(), words[0].c_str(),
            options.Has("--product") ? Installer::ReadProductVersionOf : Installer::ReadFileVersionOf, check);
        PrintText("source-version", Installer::GetPatchPlanState().sourceVersion);
        return PrintResult(result);
    }
    if (args[0] == "component" && options.Has("--install-path")) {
        Corvalde::Version::SetProductBInstallPath(AbsolutePath(options.Get("--install-path")));
        return PrintResult(
            Installer::PatchList::CompareComponentVersion(InstallFolder(options).c_str(), words[0].c_str(), check));
    }
    return Usage("%s", usage);
}

TOOL_GROUP("patchcmd", "read a patch command file (patchcmd (--archive QPK [--name N] | --file F) "
                       "[--install-path DIR])",
           PatchCmdGroup);
TOOL_GROUP("product", "find the installed product", ProductGroup);
TOOL_GROUP("check", "one condition of a patch command file (check version|component|language ARGS)", CheckGroup);

}  // namespace
}  // namespace Toolframe
