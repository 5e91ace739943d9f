// coretool log write|expand
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Log.h"
#include "ToolFrame.h"

namespace {

namespace Log = Corvalde::Log;

// Printed through "%s" in each place, so that nothing in the text is taken as a format.
const char kUsage[] =
    "log write [--dir D] [--channel C] [--threads N] [--lines N] [--idle-ms N] [--hold-s N] [--text T] TEMPLATE\n"
    "       log expand [--dir D] [--channel C] TEMPLATE";

// Starts the threads, joins them all, and only then expands the same template to report the path.
// The exit code follows that expansion, not the individual writes.
int Write(const Toolframe::Options& o, uint32_t channel)
{
    uint64_t threads = 1, lines = 1, idle = 0, hold = 0;
    if (o.positional().size() != 1 || !o.GetUnsigned("--threads", threads, 1) || !o.GetUnsigned("--lines", lines, 1) ||
        !o.GetUnsigned("--idle-ms", idle, 0) || !o.GetUnsigned("--hold-s", hold, 0) || threads == 0 || threads > 256)
        return Toolframe::Usage("%s", kUsage);
    // Set before any thread logs, and only when nonzero, so that leaving the option out keeps the
    // channel's own default.
    if (idle != 0) Log::SetChannelOption(channel, Log::kMaximumIdleTime, static_cast<intptr_t>(idle));
    const std::string fileTemplate = o.positional()[0];

    // Line "t<thread> n<number>": each thread's numbers rise by one.
    std::vector<std::thread> workers;
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays valid because the threads are joined before this function
    // returns.
    for (uint64_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (uint64_t n = 0; n < lines; ++n)
                if (o.Has("--text"))
                    Log::Printf(channel, fileTemplate.c_str(), "%s\n", o.Get("--text").c_str());
                else
                    Log::Printf(channel, fileTemplate.c_str(), "t%llu n%llu\n", static_cast<unsigned long long>(t),
                            static_cast<unsigned long long>(n));
        });
    for (std::thread& w : workers) w.join();

    char path[1024];
    const bool ok = Log::ExpandFileName(channel, fileTemplate.c_str(), path, sizeof path, false);
    std::printf("lines=%llu\n", static_cast<unsigned long long>(threads * lines));
    if (ok) std::printf("path=%s\n", path);
    // Flushed before the hold, so that a reader on a pipe sees the path while the process is still
    // waiting.
    std::fflush(stdout);
    // Staying alive lets the writer thread close the file on its own.
    if (hold != 0) std::this_thread::sleep_for(std::chrono::seconds(hold));
    // Comes after the threads are joined and the hold is over, so no line is logged once the log
    // is shut down.
    Log::Shutdown();
    return ok ? Toolframe::kOk : Toolframe::kFailed;
}

// Only works out the name and logs no line itself; the log is shut down on this path as well.
int Expand(const Toolframe::Options& o, uint32_t channel)
{
    if (o.positional().size() != 1) return Toolframe::Usage("%s", kUsage);
    char path[1024];
    const bool ok = Log::ExpandFileName(channel, o.positional()[0].c_str(), path, sizeof path, false);
    std::printf("ok=%d\n", ok ? 1 : 0);
    if (ok) std::printf("path=%s\n", path);
    Log::Shutdown();
    return ok ? Toolframe::kOk : Toolframe::kFailed;
}

int LogGroup(const Toolframe::Arguments& args)
{
    if (args.empty()) return Toolframe::Usage("%s", kUsage);
    Toolframe::Options o(args, 1, {"--dir", "--channel", "--threads", "--lines", "--idle-ms", "--hold-s", "--text"});
    if (!o.ok()) return Toolframe::Usage("%s", o.error().c_str());
    uint64_t channel = 0;
    // The limit is checked on the 64-bit value, before it is narrowed below.
    if (!o.GetUnsigned("--channel", channel, 0) || channel > 1024) return Toolframe::Usage("%s", kUsage);
    const uint32_t c = static_cast<uint32_t>(channel);
    // The directory has to be set before either command runs, since both expand file names on this
    // channel.
    if (o.Has("--dir")) Log::SetChannelOption(c, Log::kDirectory, o.Get("--dir").c_str());
    if (args[0] == "write") return Write(o, c);
    if (args[0] == "expand") return Expand(o, c);
    return Toolframe::Usage("%s", kUsage);
}

TOOL_GROUP("log", "write log lines from threads, expand log file names", LogGroup);

}  // namespace
