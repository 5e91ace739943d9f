// dltool session TORRENT [--save DIR] [--set FIELD=VALUE]... [--map KEY=VALUE]... [--profile 0|1|2]
//                [--meta-host PATH] [--stop-after SECONDS] [--seed-for SECONDS] [--status-every MS]
//                [--connect-tick MS] [--log-dir DIR] [--dump-connections] [--peer HOST:PORT]...
//
// Plays the download session's part for one BitTorrent session: one thread
// constructs it, calls Initialize and Run and then Shutdown. Prints the
// session's messages, a status line at most every --status-every ms and,
// at the end, result=, errorKind=, errorCode=, infohash= and peerid=.
// --dump-connections prints the connection table at each statistics pass;
// each --peer is queued at the start, as a tracker's answer would be.
// Exit 0 for result 2, 1 for result 1, 2 for result 3, 64 for a usage error.
#include <atomic>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Time.h"
#include "DlToolOptions.h"
#include "DownloaderLog.h"
#include "DownloaderUtil.h"
#include "ReportParameter.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kSessionUsage =
    "session TORRENT [--save DIR] [--set FIELD=VALUE]... [--map KEY=VALUE]... [--profile 0|1|2] "
    "[--meta-host PATH] [--stop-after SECONDS] [--seed-for SECONDS] [--status-every MS] [--connect-tick MS] "
    "[--log-dir DIR] [--dump-connections] [--peer HOST:PORT]...";
// Kept apart from 0, 1 and 2, which report how a session ended.
constexpr int kUsageExit = 64;

// Shared stop request: the signal handler and the manager thread set it, and the session gets its
// address in Initialize. Nothing here clears it again, so one process plays one session.
std::atomic<uint8_t> g_stop{0};

void OnSignal(int)
{
    // A plain store is all a signal handler may do here. Waking the session is left to the manager
    // thread, which finds the flag at its next pass, about 5 ms later.
    g_stop.store(1, std::memory_order_relaxed);
}

// State behind the callbacks' user pointer, so it has to outlive the session. Without the atomics
// the two threads would race on the completion fields.
struct ToolOwner {
    // 0 prints a status at each callback, as no unsigned difference is below 0.
    uint64_t statusEveryMs = 1000;
    uint64_t seedForSeconds = 0;
    uint32_t lastStatus = 0;
    // Lets the first status through whatever the clock reads, since lastStatus has no meaning yet.
    bool printedOnce = false;
    // Written by the session thread, read by the manager thread.
    std::atomic<bool> completeSeen{false};
    std::atomic<uint32_t> completeAt{0};
    // Keeps a status line and a message line from mixing on standard output.
    std::mutex printLock;
};

void PrintStatus(DL::BitTorrentSession* session, void* user)
{
    auto* owner = static_cast<ToolOwner*>(user);
    const DL::DownloadStatus& s = session->GetStatus();
    const uint32_t now = Corvalde::Time::GetMilliseconds();
    // Done before the throttle below, so a status that is not printed still starts the seeding
    // time. The flag makes the first finished status count and later ones leave the time alone.
    if (s.done && !owner->completeSeen) {
        // The time goes in before the flag: the manager tests completeSeen first and would
        // otherwise compute with a completeAt of 0.
        owner->completeAt = Corvalde::Time::GetSeconds();
        owner->completeSeen = true;
    }
    // The unsigned difference survives a wrap of the 32-bit clock: with lastStatus 4294967000 and
    // now 100 it is 396, which is still below 1000, so nothing is printed.
    if (owner->printedOnce && now - owner->lastStatus < owner->statusEveryMs)
        return;
    owner->printedOnce = true;
    owner->lastStatus = now;
    std::string codes;
    // The named local keeps the list alive while the loop walks its codes.
    const DL::ConditionList conditions = session->GetConditions();
    // Joins the codes with commas: 3 and 7 give "3,7", and no condition leaves codes= empty.
    for (const uint32_t code : conditions.Codes())
        codes += (codes.empty() ? "" : ",") + std::to_string(code);
    std::lock_guard lock(owner->printLock);
    std::printf("status state=%u percent=%.1f codes=%s listenPort=%u peers=%zu down=%" PRIu64 " up=%" PRIu64 "\n",
                s.state, double(s.percent), codes.c_str(), s.listenPort, s.peers.size(), s.downloaded, s.uploaded);
    // Standard output is buffered in blocks when piped, so without the flush a reading script
    // would get the lines late.
    std::fflush(stdout);
}

void PrintMessage(const char* text, void* user)
{
    std::lock_guard lock(static_cast<ToolOwner*>(user)->printLock);
    std::printf("message=%s\n", text);
    std::fflush(stdout);
}

// HOST:PORT with a port of 1 to 65535; the host is only ever dialled.
bool ParsePeer(const std::string& text, DL::PeerAddress& peer)
{
    // The last colon splits the text, so a host may hold colons itself: "::1:6881" gives host
    // "::1" and port 6881.
    const std::size_t colon = text.rfind(':');
    uint64_t port = 0;
    // The npos test has to come first: npos + 1 wraps to 0, and a bare "6881" would then be parsed
    // as a port. A colon at 0 means an empty host.
    if (colon == std::string::npos || colon == 0 || !ParseUnsigned(text.substr(colon + 1), port) || port == 0
        || port > 65535)
        return false;
    peer.ip = text.substr(0, colon);
    peer.port = static_cast<int32_t>(port);
    return true;
}

int Session(const Arguments& input)
{
    // The repeatable options are taken out of a copy first, because the Options parser below is
    // not told of --set, --map or --peer.
    Arguments args = input;
    std::vector<std::string> sets;
    std::vector<std::string> maps;
    std::vector<std::string> peerTexts;
    if (!TakeRepeated(args, 0, "--set", sets) || !TakeRepeated(args, 0, "--map", maps)
        || !TakeRepeated(args, 0, "--peer", peerTexts)) {
        Usage("%s", kSessionUsage);
        return kUsageExit;
    }
    Options options(args, 0,
                    {"--save", "--profile", "--meta-host", "--stop-after", "--seed-for", "--status-every",
                     "--connect-tick", "--log-dir"},
                    {"--dump-connections"});
    uint64_t profile = 0, stopAfter = 0, seedFor = 0, statusEvery = 1000, connectTick = 0;
    if (!options.ok() || options.positional().size() != 1 || !options.GetUnsigned("--profile", profile, 0)
        || !options.GetUnsigned("--stop-after", stopAfter, 0) || !options.GetUnsigned("--seed-for", seedFor, 0)
        || !options.GetUnsigned("--status-every", statusEvery, 1000)
        || !options.GetUnsigned("--connect-tick", connectTick, 0)) {
        Usage("%s", kSessionUsage);
        return kUsageExit;
    }
    std::vector<DL::PeerAddress> peers;
    for (const std::string& text : peerTexts) {
        DL::PeerAddress peer;
        if (!ParsePeer(text, peer)) {
            Usage("%s", kSessionUsage);
            return kUsageExit;
        }
        peers.push_back(peer);
    }
    DL::DownloadSettings settings;
    if (!ApplySettingAssignments(sets, settings))
        return kUsageExit;
    // Applied after the --set fields, so the flag wins over a value given there.
    if (options.Has("--dump-connections"))
        settings.dumpConnectionInfo = 1;
    DL::TuningMap tuning;
    for (const std::string& assignment : maps) {
        std::string key, value;
        if (!SplitAssignment(assignment, key, value)) {
            Usage("%s", kSessionUsage);
            return kUsageExit;
        }
        // A key given twice keeps its last value.
        tuning[key] = value;
    }
    // saveFolderMode ends as 0 on both paths, whatever --set gave. Without --save the folder
    // itself stays as the defaults or --set left it.
    if (options.Has("--save")) {
        settings.saveFolder = options.Get("--save");
        settings.saveFolderMode = 0;
    } else if (settings.saveFolderMode != 0) {
        settings.saveFolderMode = 0;
    }
    DL::DownloaderLogConfig& logs = DL::DownloaderLogConfig::Get();
    const std::string logDir = options.Get("--log-dir");
    // The folder is handed over with a closing slash: "logs" becomes "logs/". The empty test also
    // guards back(), which needs at least one character.
    if (!logDir.empty())
        logs.SetFolder(logDir.back() == '/' ? logDir : logDir + "/");
    logs.SetEnabled(!logDir.empty());

    DL::MetaInfo info;
    std::string reason;
    if (!DL::LoadResponse(options.positional()[0].c_str(), info, &reason))
        return BadInput("cannot load %s: %s", options.positional()[0].c_str(), reason.c_str());

    // Installed after the torrent has loaded, so until here an interrupt ends the process at once;
    // from here on it asks the session to stop.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    ToolOwner owner;
    owner.statusEveryMs = statusEvery;
    owner.seedForSeconds = seedFor;
    DL::SessionCallbacks callbacks;
    callbacks.status = &PrintStatus;
    callbacks.message = &PrintMessage;
    callbacks.user = &owner;
    DL::CReportParameter statistics;
    // Initialize gets the addresses of these flags, so they are declared before the session and
    // outlive it.
    std::atomic<uint8_t> shared{0}, allowed{1}, active{1};

    uint32_t result = 3;
    auto session = std::make_unique<DL::BitTorrentSession>(callbacks, 0, &statistics);
    const std::string metaHost = options.Get("--meta-host");
    // Without --map or --meta-host a null pointer is passed instead of an empty map or path.
    const uint32_t setup = session->Initialize(settings, &g_stop, &shared, &allowed, &active, info,
                                               maps.empty() ? nullptr : &tuning, static_cast<uint32_t>(profile),
                                               metaHost.empty() ? nullptr : metaHost.c_str());
    if (setup == 0) {
        // Queued before the manager thread exists and before Run, so nothing else uses the session
        // yet.
        for (const DL::PeerAddress& peer : peers)
            session->AddPeerToQueue(peer);
        std::atomic<bool> done{false};
        // The manager's part: the stop timers and the queued peers.
        std::thread manager([&] {
            const uint32_t start = Corvalde::Time::GetMilliseconds();
            // Starting from now makes the first connect tick wait a full interval.
            uint32_t lastTick = start;
            while (!done.load()) {
                // The pass length limits how fine the timers are: a --connect-tick of 12 fires at
                // about 15 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const uint32_t now = Corvalde::Time::GetMilliseconds();
                // 0 turns this timer off. With --stop-after 3 the stop comes at the first pass
                // 3000 ms or more after the start.
                if (stopAfter != 0 && now - start >= stopAfter * 1000)
                    g_stop.store(1);
                // With completion at second 100 and --seed-for 30 the stop comes at second 130.
                // The default of 0 stops as soon as completion is seen.
                if (owner.completeSeen && Corvalde::Time::GetSeconds() - owner.completeAt >= seedFor)
                    g_stop.store(1);
                if (connectTick != 0 && now - lastTick >= connectTick) {
                    lastTick = now;
                    session->ConnectQueuedPeers();
                }
                // Repeated at each pass until Run returns, so a wake that comes before the loop
                // starts to wait is followed by another. It also serves stops set by a signal.
                if (g_stop.load())
                    session->WakeLoop();
            }
        });
        result = session->Run();
        // The manager uses the session and these locals by reference, so it must be joined before
        // any of them goes away. Destroying a thread that is still joinable would end the process.
        done.store(true);
        manager.join();
    } else {
        // A failed set-up starts no manager and never calls Run; its code becomes the result, so 3
        // exits with 2.
        result = setup == 1 ? 1 : setup;
    }
    // Copied out while the session still exists, because the report is printed after it has been
    // destroyed.
    const uint32_t errorKind = session->GetErrorKind();
    const uint64_t errorCode = session->GetErrorCode();
    const std::array<uint8_t, 20> hash = session->GetInfoHash();
    const std::string peerId = session->GetPeerIdText();
    session->Shutdown();
    session.reset();
    // The manager is joined and the session gone, so these lines come last and need no printLock.
    std::printf("result=%u\nerrorKind=%u\nerrorCode=%" PRIu64 "\ninfohash=%s\npeerid=%s\n", result, errorKind,
                errorCode, DL::HexText(hash.data(), hash.size()).c_str(), peerId.c_str());
    // Success is result 2, not 0. Values other than 1 and 2 share exit code 2.
    return result == 2 ? 0 : result == 1 ? 1 : 2;
}

TOOL_GROUP("session", "one BitTorrent session from set-up to shutdown", Session);

}  // namespace
}  // namespace Toolframe
