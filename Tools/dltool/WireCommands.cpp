// dltool wire leech --torrent T --folder F --peer HOST:PORT [--timeout S] [--pipeline N] [--log DIR]
// dltool wire seed --torrent T --folder F --listen PORT [--for S] [--choke-all]
//                  [--receive-timeout S] [--pipeline N] [--log DIR]
//   Runs one torrent's storage under the test harness that stands in for
//   the swarm logic. leech connects to one peer and ends when the download
//   is complete or after S seconds (default 120); seed listens and ends
//   after S seconds (default 60) or at SIGINT/SIGTERM. Both print
//   handshakes=, pieces_in=, pieces_out= (piece messages), bytes_in=,
//   bytes_out=, closed_by_us= (closes for a fault),
//   seed_closes= (a finished download leaving a seed), close_reason=, max_queue= and bad_pieces=;
//   leech also complete=0|1. --receive-timeout sets the receive time-out
//   without the wire's floor; each connection logs into --log DIR.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <thread>

#include "Corvalde/Sys/Time.h"
#include "DlToolOptions.h"
#include "MetaInfo.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"
#include "WireHarness.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

// Moves one torrent's data over a peer connection, as the downloading or the serving side, and
// reports the totals. Both modes share one path: options are checked, the metadata is loaded,
// storage and wrapper are built over the folder, and a harness then works on that wrapper until a
// time limit, a signal or, for leech, completion. The main thread just polls; the numbers are read
// after the harness has stopped. The harness refers to the wrapper, which in turn is given the
// storage and the host, so they are torn down in that order.
constexpr const char* kWireUsage =
    "wire leech --torrent T --folder F --peer HOST:PORT [--timeout S] [--pipeline N] [--log DIR]\n"
    "wire seed --torrent T --folder F --listen PORT [--for S] [--choke-all] [--receive-timeout S] [--pipeline N] "
    "[--log DIR]";

// Set by the signal handlers and polled by the main loop, which does the actual shutdown outside
// the handler.
std::atomic<bool> g_stopWire{false};

// Splits at the last colon and accepts a numeric IPv4 address, not a host name. The address is
// returned in host byte order and the port must be 1 to 65535. On failure neither output is
// changed.
bool ParsePeer(const std::string& text, uint32_t& address, uint16_t& port)
{
    const std::size_t colon = text.rfind(':');
    uint64_t value = 0;
    if (colon == std::string::npos || !ParseUnsigned(text.substr(colon + 1), value) || value == 0 || value > 65535)
        return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    port = uint16_t(value);
    return true;
}

// A missing option yields the fallback and succeeds; a given one must be a number of at most
// 86400, one day in seconds. Wire also uses it for --pipeline, which therefore has the same upper
// limit and needs its own test for zero.
bool ParseSeconds(const Options& options, const char* name, uint64_t fallback, uint64_t& out)
{
    out = fallback;
    return !options.Has(name) || (ParseUnsigned(options.Get(name), out) && out <= 86400);
}

int Wire(const Arguments& args)
{
    if (args.empty() || (args[0] != "leech" && args[0] != "seed")) return Usage("%s", kWireUsage);
    const bool leech = args[0] == "leech";
    Options options(args, 1,
                    {"--torrent", "--folder", "--peer", "--timeout", "--listen", "--for", "--receive-timeout",
                     "--pipeline", "--log"},
                    {"--choke-all"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--torrent") || !options.Has("--folder") ||
        (leech ? !options.Has("--peer") : !options.Has("--listen")))
        return Usage("%s", kWireUsage);
    uint32_t address = 0;
    uint16_t port = 0;
    uint64_t listen = 0, seconds = 0, receiveTimeout = 0, pipeline = 0;
    if (leech && !ParsePeer(options.Get("--peer"), address, port)) return Usage("--peer: an IPv4 HOST:PORT");
    if (!leech && (!ParseUnsigned(options.Get("--listen"), listen) || listen == 0 || listen > 65535))
        return Usage("--listen: a port");
    if (!ParseSeconds(options, leech ? "--timeout" : "--for", leech ? 120 : 60, seconds) ||
        !ParseSeconds(options, "--receive-timeout", 180, receiveTimeout) ||
        !ParseSeconds(options, "--pipeline", 256, pipeline) || pipeline == 0)
        return Usage("%s", kWireUsage);
    ApplyLogOption(options);

    DL::MetaInfo info;
    const std::string torrent = options.Get("--torrent");
    std::string reason;
    if (!DL::LoadResponse(torrent.c_str(), info, &reason)) {
        std::fprintf(stderr, "%s: %s: %s\n", ToolName(), torrent.c_str(), reason.empty() ? "cannot load" : reason.c_str());
        return kFailed;
    }
    std::string base = options.Get("--folder");
    if (base.empty() || base.back() != '/') base += "/";
    // A torrent whose one file has the torrent's own name lies directly in the folder; others get
    // a subfolder. With folder "out" and name "set", file "a.bin" becomes "out/set/a.bin", while a
    // lone file "set" becomes "out/set".
    if (info.files.size() != 1 || info.files[0].path != info.name) base += info.name + "/";
    std::vector<DL::MetaInfo::FileEntry> files;
    for (const DL::MetaInfo::FileEntry& file : info.files) files.push_back({base + file.path, file.length});

    DL::TorrentStorage storage;
    // The owner is set before Initialize, so the storage knows whose trailer it deals with when it
    // opens the files.
    storage.SetTrailerOwner(info.infoHash);
    if (!storage.Initialize(files, false, false)) {
        std::fprintf(stderr, "%s: could not initialize storage\n", ToolName());
        return kFailed;
    }
    DL::Testing::RecordingWrapperHost host;
    host.infoHash = info.infoHash;
    auto wrapper = std::make_unique<DL::StorageWrapper>();
    wrapper->Initialize(&host, &storage, 16384, reinterpret_cast<const uint8_t*>(info.pieces.data()),
                        uint32_t(info.pieces.size() / 20), int32_t(info.pieceLength), 0, true, nullptr, false, false,
                        nullptr);
    // With no completion recorded by the end of Initialize the host is put into the downloading
    // state; otherwise its state is left alone.
    if (host.completions == 0) host.SetState(DL::kStateDownloading);

    DL::Testing::WireHarnessOptions harnessOptions;
    harnessOptions.pipeline = uint32_t(pipeline);
    harnessOptions.chokeAll = options.Has("--choke-all");
    harnessOptions.receiveTimeout = uint32_t(receiveTimeout);
    // An explicit --receive-timeout is used as given; the default of 180 stays subject to the
    // floor.
    harnessOptions.bypassFloor = options.Has("--receive-timeout");
    int result = kOk;
    {
        DL::Testing::WireHarness harness(*wrapper, info.infoHash, harnessOptions);
        if (leech ? !harness.Connect(address, port) : !harness.Listen(uint16_t(listen))) {
            std::fprintf(stderr, "%s: could not %s\n", ToolName(), leech ? "connect" : "listen");
            return kFailed;
        }
        if (!leech) {
            std::printf("listening=%" PRIu64 "\n", listen);
            // Output to a pipe is buffered, so without the flush a script waiting for this line
            // would not see it while the seed runs.
            std::fflush(stdout);
        }
        signal(SIGINT, [](int) { g_stopWire = true; });
        signal(SIGTERM, [](int) { g_stopWire = true; });
        harness.Start();
        const uint64_t deadline = Corvalde::Time::GetMilliseconds() + seconds * 1000;
        // The unsigned difference is read as signed so that a passed deadline counts as negative:
        // deadline 1000 at time 1020 gives -20 and ends the loop, where the unsigned value would
        // be huge. The 50 ms sleep bounds how late a signal or completion is noticed.
        while (!g_stopWire && int64_t(deadline - Corvalde::Time::GetMilliseconds()) > 0) {
            if (leech && harness.IsComplete()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        harness.Stop();
        const DL::Testing::WireHarnessStats stats = harness.GetStats();
        std::printf("handshakes=%u\npieces_in=%u\npieces_out=%u\nbytes_in=%" PRIu64 "\nbytes_out=%" PRIu64
                    "\nclosed_by_us=%u\nseed_closes=%u\nclose_reason=%s\nmax_queue=%u\nbad_pieces=%u\n",
                    stats.handshakes, stats.piecesIn, stats.piecesOut, stats.bytesIn, stats.bytesOut,
                    stats.closedByUs, stats.seedCloses, stats.closeReason.c_str(), stats.maxQueue, stats.badPieces);
        if (leech) {
            std::printf("complete=%d\n", stats.complete ? 1 : 0);
            // Judged by the final statistics, not by what ended the loop. A seed that served
            // nobody still returns kOk unless its storage failed.
            if (!stats.complete) result = kFailed;
        }
        if (stats.storageFailed) result = kFailed;
        std::fflush(stdout);
    }
    wrapper.reset();
    return result;
}

TOOL_GROUP("wire", "peer wire against one peer: leech|seed", Wire);

}  // namespace
}  // namespace Toolframe
