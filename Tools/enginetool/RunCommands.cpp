// enginetool run SCRIPT --target DIR [--localization F] [--product F]
//                [--define K=V]... [--conditions a,b] [--errors LOG]
//                [--nondestructive] [--answer N] [--install-log F]
//                [--internal-archive A] [--fail OP:N | --fail-from OP:N]
//                [--fail-path TEXT] [--no-retry-sleep]
//                [--count OP] [--verbose] [--operations] [--option NAME=VALUE]...
//                [--installer-dir DIR] [--volumes DIR] [--disc-wait SECONDS]
//                [--uninstall-folder DIR] [--show-disk-space] [--cpu-workers N]
//                [--trace-chains]
//
// Installs the install script SCRIPT (test elements and the parser's own
// elements) into DIR as the installer would, without a window: the error
// sheet goes to standard error and is answered N (default 1), or with
// --errors every report goes to the message log LOG. SIGINT and SIGTERM
// stop the run as the stop button does. --fail OP:N makes the N-th call of
// a file operation (move, delete, rmdir, mkdir, create, open, read, write)
// and its retries fail, --fail-from OP:N that one and every later one,
// --fail-path TEXT only calls on paths holding TEXT; --no-retry-sleep drops the commit's retry sleeps; --count OP prints
// "count: N", how many calls of that operation the run made, before the
// outcome (so a loop over --fail OP:N knows where to stop).
//
// --operations registers the real script elements (and test_item, which
// writes through the current repack target) as well; --option sets a
// command-line option of the installer by its long name; --installer-dir is
// the installer's own folder; --volumes is a folder whose sub-folders stand
// for mounted volumes, named after them; --disc-wait is how long a disc
// request waits for its volume (default 0: one look); --uninstall-folder sets
// the uninstall folder; --show-disk-space prints "disk space: N", the
// operations' total; --cpu-workers sets the number of workers of the job
// pool that decodes and encodes (default: one per processor);
// --trace-chains prints "chain NAME KIND" as each repack's converter
// chooses how its item is made (KIND memory, stream, blockcopy or direct),
// and "setup NAME source|nosource patches=K" as a patch chain is completed.
// A run that left a command for shutdown prints
// "launch-on-shutdown: CMD" and launches nothing.
//
// Prints "outcome: success", "outcome: failed" or "outcome: stopped" (the
// run did not succeed and the stop flag was set, which the non-destructive
// mode does too) and exits 0, 1 or 2; a usage error or unreadable symbol file exits 64.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Engine/ApplicationServices.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTableParser.h"
#include "FaultOption.h"
#include "HeadlessRun.h"
#include "Operations/RegisterScriptOperations.h"
#include "Repack/ChainBuilders.h"
#include "Repack/RegisterRepackOperations.h"
#include "TestItem.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace Testing = Corvalde::Installer::Testing;

const char* const kUsage =
    "run SCRIPT --target DIR [--localization F] [--product F] [--define K=V]... [--conditions a,b] "
    "[--errors LOG] [--nondestructive] [--answer N] [--install-log F] [--internal-archive A] "
    "[--fail OP:N | --fail-from OP:N] [--fail-path TEXT] [--no-retry-sleep] [--count OP] [--verbose] [--operations] [--option NAME=VALUE]... "
    "[--installer-dir DIR] [--volumes DIR] [--disc-wait SECONDS] [--uninstall-folder DIR] [--show-disk-space] "
    "[--cpu-workers N] [--trace-chains]";

constexpr int kRunUsage = 64;
constexpr uint64_t kMostCpuWorkers = 1024;

int RunUsage(const char* detail)
{
    Usage("%s%s", kUsage, detail);
    return kRunUsage;
}

bool NoSleep(uint32_t) { return true; }

// Converters run on the install thread, one at a time: one line each.
void PrintChain(const char* event, const char* name, const char* detail)
{
    std::printf("%s %s %s\n", event, name, detail);
}

bool LoadSymbolFile(Installer::SymbolTable& table, const char* element, const std::string& path)
{
    Installer::SymbolTableParser parser(table, element, true);
    const Installer::InstallerResult result = parser.LoadXMLFromFile(path.c_str());
    if (!Installer::IsFailure(result)) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), result.message.c_str());
    return false;
}

// Signals only write one byte into a pipe; the watcher thread turns it into
// a stop request, which is not safe to make inside a handler.
int gSignalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

class StopSignalWatcher {
public:
    bool Start()
    {
        if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return false;
        struct sigaction action = {};
        action.sa_handler = &OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &oldInt_);
        ::sigaction(SIGTERM, &action, &oldTerm_);
        thread_ = std::thread([] {
            for (;;) {
                char byte = 0;
                const ssize_t got = ::read(gSignalPipe[0], &byte, 1);
                if (got < 0 && errno == EINTR) continue;
                if (got != 1 || byte == 'q') return;
                Installer::InstallerEngine::RequestStop();
            }
        });
        return true;
    }
    ~StopSignalWatcher()
    {
        if (!thread_.joinable()) return;
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        const char byte = 'q';
        [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
        thread_.join();
        ::close(gSignalPipe[0]);
        ::close(gSignalPipe[1]);
        gSignalPipe[0] = gSignalPipe[1] = -1;
    }

private:
    std::thread thread_;
    struct sigaction oldInt_ = {};
    struct sigaction oldTerm_ = {};
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// --define and --option may be given more than once, which Options does not
// keep: both are taken out first, each as NAME=VALUE with a non-empty name.
bool TakeRepeated(const Arguments& args, Arguments& rest, Pairs& defines, Pairs& settings)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        Pairs* into = args[i] == "--define" ? &defines : args[i] == "--option" ? &settings : nullptr;
        if (into == nullptr) {
            rest.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) return false;
        const std::string& definition = args[++i];
        const std::size_t equals = definition.find('=');
        if (equals == std::string::npos || equals == 0) return false;
        into->emplace_back(definition.substr(0, equals), definition.substr(equals + 1));
    }
    return true;
}

int RunGroup(const Arguments& args)
{
    Arguments rest;
    Pairs defines;
    Pairs settings;
    if (!TakeRepeated(args, rest, defines, settings)) return RunUsage(" (--define K=V, --option NAME=VALUE)");
    Options options(rest, 0,
                    {"--target", "--localization", "--product", "--conditions", "--errors", "--answer",
                     "--install-log", "--internal-archive", "--fail", "--fail-from", "--fail-path", "--count",
                     "--installer-dir", "--volumes", "--disc-wait", "--uninstall-folder", "--cpu-workers"},
                    {"--nondestructive", "--no-retry-sleep", "--verbose", "--operations", "--show-disk-space",
                     "--trace-chains"});
    if (!options.ok()) return RunUsage((" (" + options.error() + ")").c_str());
    if (options.positional().size() != 1 || !options.Has("--target")) return RunUsage("");
    int64_t answer = 1;
    if (!options.GetInt("--answer", answer, 1)) return RunUsage(" (--answer N)");
    int64_t discWait = 0;
    if (!options.GetInt("--disc-wait", discWait, 0) || discWait < 0 || discWait > 86400)
        return RunUsage(" (--disc-wait SECONDS, at most a day)");
    uint64_t cpuWorkers = 0;
    if (!options.GetUnsigned("--cpu-workers", cpuWorkers, 0) || (options.Has("--cpu-workers") && cpuWorkers == 0) ||
        cpuWorkers > kMostCpuWorkers)
        return RunUsage(" (--cpu-workers N, from 1 to 1024)");
    std::vector<std::pair<uint32_t, std::string>> optionValues;
    for (const auto& [name, value] : settings) {
        const uint32_t index = Installer::FindOptionIndex(name.c_str());
        if (index == 0) return RunUsage((" (--option: no option named \"" + name + "\")").c_str());
        optionValues.emplace_back(index, value);
    }
    FaultRequest fault;
    std::string faultError;
    if (!ReadFaultRequest(options, fault, faultError)) return RunUsage((" (" + faultError + ")").c_str());
    FaultOperation counted;
    if (options.Has("--count") && !FaultOperationNamed(options.Get("--count"), counted))
        return RunUsage((std::string(" (--count ") + kFaultOperationNames + ")").c_str());

    // 1. The bridge of this main thread.
    Installer::HeadlessBridge bridge;
    bridge.SetErrorSheetAnswer(static_cast<int32_t>(answer));
    bridge.SetVerbose(options.Has("--verbose"));
    bridge.SetDiscWait(static_cast<uint32_t>(discWait * 1000));
    Installer::MainThreadBridge* const previousBridge = Installer::SetMainThreadBridge(&bridge);
    struct RestoreBridge {
        Installer::MainThreadBridge* previous;
        ~RestoreBridge() { Installer::SetMainThreadBridge(previous); }
    } restoreBridge{previousBridge};

    // 2. Options and symbol files.
    Installer::ClearOptions();
    if (options.Has("--errors")) Installer::SetOption(Installer::kOptionErrors, options.Get("--errors").c_str());
    if (options.Has("--nondestructive")) Installer::SetOption(Installer::kOptionNondestructive, "1");
    if (options.Has("--conditions"))
        Installer::SetOption(Installer::kOptionConditions, options.Get("--conditions").c_str());
    for (const auto& [index, value] : optionValues) Installer::SetOption(index, value.c_str());
    if (options.Has("--localization") &&
        !LoadSymbolFile(Installer::Global::InstallerLocalization(), "localization", options.Get("--localization")))
        return kRunUsage;
    if (options.Has("--product") &&
        !LoadSymbolFile(Installer::Global::InstallerProductData(), "product_data", options.Get("--product")))
        return kRunUsage;
    for (const auto& [key, value] : defines) Installer::Global::Symbols().Define(key.c_str(), value.c_str());

    // 3 and 4: the target, the script, the test elements and the built-in
    // conditions are set by the run itself.
    Installer::StandInApplicationServices& services = Installer::GetStandInApplicationServices();
    if (options.Has("--install-log")) services.SetInstallLogPath(AbsolutePath(options.Get("--install-log")).c_str());
    if (options.Has("--internal-archive"))
        services.SetInternalArchivePath(AbsolutePath(options.Get("--internal-archive")).c_str());
    if (options.Has("--installer-dir")) services.SetInstallerPath(AbsolutePath(options.Get("--installer-dir")).c_str());
    if (options.Has("--volumes")) services.SetVolumesFolder(AbsolutePath(options.Get("--volumes")).c_str());
    if (options.Has("--operations")) {
        Installer::RegisterScriptOperations();
        Installer::RegisterRepackOperations();
        Installer::Testing::RegisterTestItem();
    }
    // Takes effect when the run first configures the job pools.
    if (cpuWorkers != 0) Installer::GetInstallerState().GetJobController().SetCpuWorkerCount(uint32_t(cpuWorkers));
    if (options.Has("--trace-chains")) Installer::SetChainTraceHook(&PrintChain);
    ArmFault(fault, FailStyle::kCallAndRetries);
    if (counted.code != 0 && counted.code != fault.operation.code) WatchCalls(counted);
    if (options.Has("--no-retry-sleep")) Installer::GetConflictManager().SetRetryHooks(&NoSleep, nullptr);

    Testing::RunOutcome outcome = Testing::RunOutcome::kFailed;
    {
        StopSignalWatcher watcher;
        if (!watcher.Start()) {
            std::fprintf(stderr, "cannot watch for signals\n");
            return kFailed;
        }
        const std::string script = AbsolutePath(options.positional()[0]);
        const std::string target = AbsolutePath(options.Get("--target"));
        const std::string uninstallFolder =
            options.Has("--uninstall-folder") ? AbsolutePath(options.Get("--uninstall-folder")) : std::string();
        const std::string conditions = options.Get("--conditions");
        Testing::RunSetup setup;
        setup.script = script.c_str();
        setup.installFolder = target.c_str();
        setup.conditions = conditions.c_str();
        setup.uninstallFolder = uninstallFolder.c_str();
        outcome = Testing::RunHeadlessInstallation(bridge, setup);
    }
    if (options.Has("--show-disk-space"))
        std::printf("disk space: %llu\n",
                    static_cast<unsigned long long>(Installer::GetInstallerEngine().operations.totalDiskSpace));
    const auto& launch = Installer::GetInstallerState().launchOnShutdownCommand;
    if (!launch.empty()) std::printf("launch-on-shutdown: %s\n", launch.c_str());
    if (counted.code != 0) std::printf("count: %u\n", CountedCalls(counted));
    Installer::SetChainTraceHook(nullptr);
    std::printf("outcome: %s\n", Testing::GetRunOutcomeName(outcome));
    std::fflush(stdout);
    switch (outcome) {
        case Testing::RunOutcome::kSuccess: return kOk;
        case Testing::RunOutcome::kStopped: return 2;
        case Testing::RunOutcome::kFailed: break;
    }
    return kFailed;
}

}  // namespace

TOOL_GROUP("run", "install a script of test elements into a folder, headless", RunGroup);

}  // namespace Toolframe
