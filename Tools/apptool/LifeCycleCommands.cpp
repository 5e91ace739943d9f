// apptool options -- ARGS...
// apptool lifecycle [--busy-ms N] [--quit-at MS,MS...] [--stop-ends-busy]
// apptool menu-title TITLE [--bundle-name NAME]
//
// options parses ARGS as the installer's command line and prints every
// option that was given (INDEX=VALUE), the patch list, the foreground
// decision and where parsing stopped. lifecycle runs the application's life
// cycle with an engine entry that stays busy for N ms (or, with
// --stop-ends-busy, until a stop is requested) and quit requests at the
// given times; signals go through the application's own handlers.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "App/CommandLine.h"
#include "App/Installer.h"
#include "Engine/InstallerEngine.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int OptionsGroup(const Arguments& args)
{
    std::size_t first = 0;
    if (first < args.size() && args[first] == "--") ++first;
    Corvalde::Process::ArgumentList list;
    list.emplace_back("installer");
    for (std::size_t i = first; i < args.size(); ++i) list.emplace_back(args[i].c_str());
    Installer::Installer::ClassInitialize(list);
    const Corvalde::STL::String document = Installer::GetOpenedDocument();
    if (!document.empty()) Installer::SetPathOption(document.c_str());
    for (uint32_t index = 1; index < Installer::kOptionCount; ++index) {
        const char* value = Installer::GetOption(index);
        if (value[0] != '\0') std::printf("%u=%s\n", index, value);
    }
    std::string joined;
    for (const Corvalde::STL::String& name : Installer::GetPatchList()) {
        if (!joined.empty()) joined += ',';
        joined += name.c_str();
    }
    std::printf("patchlist=%s\n", joined.c_str());
    std::printf("foreground=%d\n", Installer::IsForegroundRequested() ? 1 : 0);
    std::printf("stopped-at=%s\n", Installer::GetCommandLineStop().c_str());
    return kOk;
}

uint64_t gBusyMilliseconds = 0;
bool gStopEndsBusy = false;
bool gTerminated = false;

void BusyEngine(void*)
{
    auto& engine = Installer::GetInstallerEngine();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gBusyMilliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (gStopEndsBusy && Installer::InstallerEngine::IsStopRequested()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.busy.store(false);
}

int NoteTermination()
{
    gTerminated = true;
    return 0;
}

int LifecycleGroup(const Arguments& args)
{
    const char* usage = "lifecycle [--busy-ms N] [--quit-at MS,MS...] [--stop-ends-busy]";
    Options options(args, 0, {"--busy-ms", "--quit-at"}, {"--stop-ends-busy"});
    if (!options.ok() || !options.positional().empty()) return Usage("%s", usage);
    if (!options.GetUnsigned("--busy-ms", gBusyMilliseconds, 0)) return Usage("%s", usage);
    gStopEndsBusy = options.Has("--stop-ends-busy");
    std::vector<uint64_t> quitTimes;
    std::stringstream list(options.Get("--quit-at"));
    for (std::string item; std::getline(list, item, ',');) {
        uint64_t when = 0;
        if (!ParseUnsigned(item, when) || when > 0xFFFFFFFFu) return Usage("%s", usage);
        quitTimes.push_back(when);
    }
    Installer::InstallSignalHandlers();
    Installer::Installer::ClassInitialize(Corvalde::Process::ArgumentList{Corvalde::STL::String("apptool")});
    // Busy from the start, as an engine thread is once it begins a run.
    if (gBusyMilliseconds > 0) Installer::GetInstallerEngine().busy.store(true);
    Installer::Installer::SetEngineEntry(gBusyMilliseconds > 0 ? &BusyEngine : nullptr);
    Installer::Installer::SetTerminateHook(&NoteTermination);
    Installer::NullFrontEnd frontEnd;
    for (uint64_t when : quitTimes)
        frontEnd.Loop().AddTimer(static_cast<uint32_t>(when), false, [] {
            if (Installer::Installer* installer = Installer::Installer::Get()) installer->Quit();
        });
    const int status = Installer::RunInstaller(frontEnd);
    std::printf("beeps=%u\n", frontEnd.beeps());
    std::printf("stop-requested=%d\n", Installer::InstallerEngine::IsStopRequested() ? 1 : 0);
    std::printf("terminated=%d\n", gTerminated ? 1 : 0);
    std::printf("status=%d\n", status);
    std::fflush(stdout);
    return kOk;
}

int MenuTitleGroup(const Arguments& args)
{
    Options options(args, 0, {"--bundle-name"});
    if (!options.ok() || options.positional().size() != 1) return Usage("menu-title TITLE [--bundle-name NAME]");
    const Corvalde::STL::String name =
        options.Has("--bundle-name") ? Corvalde::STL::String(options.Get("--bundle-name").c_str()) : Installer::GetBundleName();
    std::printf("title=%s\n", Installer::ExpandMenuTitle(options.positional()[0].c_str(), name.c_str()).c_str());
    return kOk;
}

TOOL_GROUP("options", "parse an installer command line", OptionsGroup);
TOOL_GROUP("lifecycle", "run the application's life cycle with a fake engine", LifecycleGroup);
TOOL_GROUP("menu-title", "expand a menu title with the bundle name", MenuTitleGroup);

}  // namespace
}  // namespace Toolframe
