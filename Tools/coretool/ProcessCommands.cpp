// coretool process args|launch|within-running|handover-write|handover-read
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Process.h"
#include "Platform/ProcessTable.h"
#include "ToolFrame.h"

namespace {

namespace Process = Corvalde::Process;

// Launches programs, shows this process's own arguments and passes argument text between
// processes. ProcessGroup parses the options once for all commands and hands them to the chosen
// handler; wrong usage prints the shared text below. LaunchCommand is the handler with shared
// state: its termination callbacks raise the count in an Ends, and with --wait it blocks there
// until the started programs have ended.
const char kUsage[] =
    "process args [--handover]\n"
    "       process launch [--wait] [--reuse] [--handover] [--repeat N] [--settle-ms N] PATH [ARGUMENT-TEXT]\n"
    "       process within-running PATH\n"
    "       process handover-write BUNDLE-PATH TEXT\n"
    "       process handover-read [--pid LAUNCHER-PID]";

// Counts the termination callbacks of the launches.
struct Ends {
    // Guards count, which the callback changes while LaunchCommand may be waiting on it.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

void Ended(void* argument)
{
    Ends* ends = static_cast<Ends*>(argument);
    std::lock_guard<std::mutex> lock(ends->mutex);
    ++ends->count;
    // Notifies with the lock still held. The Ends lives on LaunchCommand's stack, so a waiter that
    // saw the final count could otherwise return and destroy the condition variable before this
    // call.
    ends->changed.notify_all();
}

// Our own children that /proc shows as zombies.
int CountZombieChildren()
{
    std::vector<int32_t> pids;
    Corvalde::Platform::ListProcessIds(pids);
    int zombies = 0;
    for (int32_t pid : pids) {
        int32_t parent = 0;
        char state = 0;
        // A process can vanish between the listing and this read; a failed read just skips it.
        if (Corvalde::Platform::ReadProcessState(pid, parent, state) && parent == getpid() && state == 'Z') ++zombies;
    }
    return zombies;
}

// Prints a text with its line ends escaped, so that one value is one line.
void PrintValue(const char* key, const char* text)
{
    std::printf("%s=", key);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') std::fputs("\\n", stdout);
        else if (*p == '\\') std::fputs("\\\\", stdout);
        else std::fputc(*p, stdout);
    }
    std::fputc('\n', stdout);
}

int Args(const Toolframe::Options& o)
{
    if (!o.positional().empty()) return Toolframe::Usage("%s", kUsage);
    if (o.Has("--handover")) Process::SetLaunchFunctionForTesting(false);
    Process::ArgumentList list;
    if (!Process::GetArguments(list)) {
        std::printf("ok=0\n");
        return Toolframe::kFailed;
    }
    std::printf("count=%zu\n", list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "arg%zu", i);
        PrintValue(key, list[i].c_str());
    }
    return Toolframe::kOk;
}

int LaunchCommand(const Toolframe::Options& o)
{
    const auto& p = o.positional();
    if (p.empty() || p.size() > 2) return Toolframe::Usage("%s", kUsage);
    uint64_t repeat = 1, settle = 0;
    if (!o.GetUnsigned("--repeat", repeat, 1) || !o.GetUnsigned("--settle-ms", settle, 0) || repeat == 0)
        return Toolframe::Usage("%s", kUsage);
    if (o.Has("--handover")) Process::SetLaunchFunctionForTesting(false);
    const bool wait = o.Has("--wait");
    // The argument text is a single positional, so several arguments must be quoted as one.
    // Without it the launch gets null, not an empty string.
    const char* text = p.size() > 1 ? p[1].c_str() : nullptr;

    // Has to outlive the callbacks that point to it. With --wait the function stays until they
    // have run; without it no callback is passed.
    Ends ends;
    uint64_t launched = 0;
    // A failed launch does not stop the loop: one failure in three gives launched=2 and a failing
    // exit status.
    for (uint64_t i = 0; i < repeat; ++i)
        if (Process::LaunchApplication(p[0].c_str(), text, wait ? Ended : nullptr, &ends, o.Has("--reuse")))
            ++launched;
    std::fflush(stdout);
    std::printf("launched=%llu", static_cast<unsigned long long>(launched));
    if (wait) {
        std::unique_lock<std::mutex> lock(ends.mutex);
        // The predicate also covers callbacks that ran before this wait began. It compares with
        // launched, not repeat, because a failed launch is not waited for; with none launched it
        // passes at once.
        ends.changed.wait(lock, [&] { return static_cast<uint64_t>(ends.count) >= launched; });
        std::printf(" terminated=%d", ends.count);
    }
    if (o.Has("--settle-ms")) {
        // Gives ended children time to be reaped, so that the count shows those still left over.
        std::this_thread::sleep_for(std::chrono::milliseconds(settle));
        std::printf(" zombies=%d", CountZombieChildren());
    }
    std::printf("\n");
    return launched == repeat ? Toolframe::kOk : Toolframe::kFailed;
}

int WithinRunning(const Toolframe::Options& o)
{
    if (o.positional().size() != 1) return Toolframe::Usage("%s", kUsage);
    std::printf("within=%d\n", Process::IsWithinRunningApplication(o.positional()[0].c_str()) ? 1 : 0);
    return Toolframe::kOk;
}

int HandoverWrite(const Toolframe::Options& o)
{
    if (o.positional().size() != 2) return Toolframe::Usage("%s", kUsage);
    Corvalde::STL::String path;
    // The path is asked for only once the text has been stored, and both calls must succeed.
    const bool ok = Process::SetHandoverArguments(o.positional()[0].c_str(), o.positional()[1].c_str()) &&
                    Process::GetHandoverPath(static_cast<int32_t>(getpid()), path);
    std::printf("ok=%d pid=%d\n", ok ? 1 : 0, static_cast<int>(getpid()));
    if (ok) std::printf("path=%s\n", path.c_str());
    return ok ? Toolframe::kOk : Toolframe::kFailed;
}

int HandoverRead(const Toolframe::Options& o)
{
    if (!o.positional().empty()) return Toolframe::Usage("%s", kUsage);
    int64_t pid = 0;
    // The default suits a reader started directly by the process that wrote the text. With a shell
    // or another program in between, the parent is a different process and --pid must name the
    // writer.
    if (!o.GetInt("--pid", pid, static_cast<int64_t>(getppid()))) return Toolframe::Usage("%s", kUsage);
    const Corvalde::STL::String text = Process::ReadHandoverText(static_cast<int32_t>(pid));
    PrintValue("text", text.c_str());
    return Toolframe::kOk;
}

int ProcessGroup(const Toolframe::Arguments& args)
{
    if (args.empty()) return Toolframe::Usage("%s", kUsage);
    // The handlers share one set of options, so --wait before a command that does not use it still
    // parses.
    Toolframe::Options o(args, 1, {"--repeat", "--settle-ms", "--pid"}, {"--wait", "--reuse", "--handover"});
    if (!o.ok()) return Toolframe::Usage("%s", o.error().c_str());
    const std::string& command = args[0];
    if (command == "args") return Args(o);
    if (command == "launch") return LaunchCommand(o);
    if (command == "within-running") return WithinRunning(o);
    if (command == "handover-write") return HandoverWrite(o);
    if (command == "handover-read") return HandoverRead(o);
    return Toolframe::Usage("%s", kUsage);
}

TOOL_GROUP("process", "launch programs, own arguments, running applications, argument hand-over", ProcessGroup);

}  // namespace
