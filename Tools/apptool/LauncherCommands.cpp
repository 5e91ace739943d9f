// apptool launcher --port P [--progress D:T]... [--text T [--value V --flag F]] [--finished]
//                  [--wait S] [--progress-every S --for S]
//
// Connects the engine to a launching process on the loopback port, as a
// hidden-mode start does, and runs the asked steps in this order: each
// progress pair, the text, the finished notice, a progress report every S
// seconds for a while (until a cancel), and a wait that ends early when the
// launcher goes. Prints pid=, connect=, peer-uid= (the owner the peer check
// found), one progress=/text=/finished= per step, progress-sent= and
// progress-failed= for the repeated reports, cancel=1 as soon as a stop is
// requested, toggle=1 when the window is asked to show or hide, and lost=
// at the end. Exits 0 when every step returned true.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "App/LauncherConnection.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "launcher --port P [--progress D:T]... [--text T [--value V --flag F]] [--finished] [--wait S] "
    "[--progress-every S --for S]";

void PrintLine(const char* format, long long value)
{
    std::printf(format, value);
    std::fflush(stdout);
}

// The headless bridge, noting the window toggles.
class RecordingBridge : public Installer::HeadlessBridge {
public:
    void ToggleMainWindow() override
    {
        if (!toggled_.exchange(true)) PrintLine("toggle=%lld\n", 1);
    }

private:
    std::atomic<bool> toggled_{false};
};

bool ParseSeconds(const std::string& text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && out >= 0 && out < 86400;
}

bool ParsePair(const std::string& text, uint32_t& first, uint32_t& second)
{
    const std::size_t colon = text.find(':');
    uint64_t a = 0, b = 0;
    if (colon == std::string::npos || !ParseUnsigned(text.substr(0, colon), a) ||
        !ParseUnsigned(text.substr(colon + 1), b) || a > 0xFFFFFFFFu || b > 0xFFFFFFFFu)
        return false;
    first = uint32_t(a);
    second = uint32_t(b);
    return true;
}

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int LauncherGroup(const Arguments& args)
{
    // --progress may repeat; every other option is read once.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    Arguments rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--progress") {
            rest.push_back(args[i]);
            continue;
        }
        uint32_t done = 0, total = 0;
        if (i + 1 >= args.size() || !ParsePair(args[i + 1], done, total)) return Usage("%s", kUsage);
        pairs.emplace_back(done, total);
        ++i;
    }
    Options options(rest, 0, {"--port", "--text", "--value", "--flag", "--wait", "--progress-every", "--for"},
                    {"--finished"});
    uint64_t port = 0, value = 0;
    int64_t flag = 0;
    double wait = 0, every = 0, span = 0;
    if (!options.ok() || !options.positional().empty() || !options.Has("--port") ||
        !options.GetUnsigned("--port", port, 0) || port == 0 || port > 0xFFFF ||
        !options.GetUnsigned("--value", value, 0) || value > 0xFFFFFFFFu || !options.GetInt("--flag", flag, 0) ||
        (options.Has("--wait") && !ParseSeconds(options.Get("--wait"), wait)) ||
        (options.Has("--progress-every") != options.Has("--for")) ||
        (options.Has("--progress-every") &&
         (!ParseSeconds(options.Get("--progress-every"), every) || every <= 0 ||
          !ParseSeconds(options.Get("--for"), span))))
        return Usage("%s", kUsage);

    // As the installer's main does: a write to a vanished launcher fails
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    PrintLine("pid=%lld\n", static_cast<long long>(getpid()));
    RecordingBridge bridge;
    Installer::MainThreadBridge* previousBridge = Installer::SetMainThreadBridge(&bridge);
    const Installer::LauncherConnectionFactory previousFactory =
        Installer::SetLauncherConnectionFactory(&Installer::CreateChannelLauncherConnection);

    std::atomic<bool> finished{false};
    std::thread watcher([&finished] {
        for (;;) {
            if (Installer::InstallerEngine::IsStopRequested()) {
                PrintLine("cancel=%lld\n", 1);
                return;
            }
            if (finished.load()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    Installer::InstallerEngine& engine = Installer::GetInstallerEngine();
    const bool connected = Installer::InstallerEngine::StartClientChannel(true, uint16_t(port), false);
    PrintLine("connect=%lld\n", connected ? 1 : 0);
    auto* connection = dynamic_cast<Installer::ChannelLauncherConnection*>(engine.launcherConnection);
    if (connection != nullptr && connection->GetPeerUserId() >= 0)
        PrintLine("peer-uid=%lld\n", static_cast<long long>(connection->GetPeerUserId()));

    bool ok = connected && connection != nullptr;
    if (ok) {
        for (const auto& [done, total] : pairs) {
            const bool sent = connection->SendProgress(done, total);
            PrintLine("progress=%lld\n", sent ? 1 : 0);
            ok = ok && sent;
        }
        if (options.Has("--text")) {
            const bool sent = connection->SendText(options.Get("--text").c_str(), uint32_t(value), int32_t(flag));
            PrintLine("text=%lld\n", sent ? 1 : 0);
            ok = ok && sent;
        }
        if (options.Has("--finished")) {
            const bool answered = connection->SendFinished();
            PrintLine("finished=%lld\n", answered ? 1 : 0);
            ok = ok && answered;
        }
        if (options.Has("--progress-every")) {
            long long sent = 0, failed = 0;
            const Clock::time_point end = Clock::now() + Seconds(span);
            for (uint32_t step = 0; Clock::now() < end && !Installer::InstallerEngine::IsStopRequested(); ++step) {
                if (connection->SendProgress(step * 10000 % 1000000, 1000000))
                    ++sent;
                else
                    ++failed;
                std::this_thread::sleep_for(Seconds(every));
            }
            PrintLine("progress-sent=%lld\n", sent);
            PrintLine("progress-failed=%lld\n", failed);
            ok = ok && failed == 0;
        }
        const Clock::time_point end = Clock::now() + Seconds(wait);
        while (Clock::now() < end && !connection->IsConnectionLost())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PrintLine("lost=%lld\n", connection == nullptr || connection->IsConnectionLost() ? 1 : 0);

    finished.store(true);
    watcher.join();
    engine.launcherConnected.store(false);
    if (engine.launcherConnection != nullptr) {
        engine.launcherConnection->Close();
        delete engine.launcherConnection;
        engine.launcherConnection = nullptr;
    }
    Installer::SetLauncherConnectionFactory(previousFactory);
    Installer::SetMainThreadBridge(previousBridge);
    return ok ? kOk : kFailed;
}

TOOL_GROUP("launcher", "connect to a launching process and report to it", LauncherGroup);

}  // namespace
}  // namespace Toolframe
