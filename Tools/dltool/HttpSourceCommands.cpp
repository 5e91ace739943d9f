// dltool httpsource fetch --torrent T --folder F [--server URL]... [--server-from-tracker URL]...
//                         [--cookie NAME=VALUE] [--seed N] [--log DIR] [--max-requests N]
//
// Runs the HTTP piece source alone (the peers' rate is 0) over a storage
// wrapper in F until the download is complete, the source is forbidden, no
// piece can be chosen any more or --max-requests requests were made.
// --server replaces the metainfo's servers (those the source is made with,
// which get the cookie); --server-from-tracker servers are handed in
// afterwards, as a tracker's answer would be. Prints complete=, pieces=,
// bad_pieces=, forbidden=, servers_used=, one server_used= per URL and
// one log= per line of the storage wrapper's log.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "DlToolOptions.h"
#include "DownloadProgressMeter.h"
#include "DownloaderRandom.h"
#include "HttpPieceSource.h"
#include "RateMeasure.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kHttpSourceUsage =
    "httpsource fetch --torrent T --folder F [--server URL]... [--server-from-tracker URL]... "
    "[--cookie NAME=VALUE] [--seed N] [--log DIR] [--max-requests N]";
constexpr uint32_t kRequestSize = 16384;
constexpr uint32_t kRequestWaitMs = 120000;

// The piece source's view of its download, reduced to fixed answers: never stopping, no peer rate,
// no started pieces. Only the settings, the piece list and the request count carry real data.
class ToolSourceHost final : public DL::PieceSourceHost {
public:
    explicit ToolSourceHost(uint32_t count) : list_(DL::MakeIndexList(count)) {}
    bool IsStopping() const override { return false; }
    uint32_t GetDownloadRate8s() override { return 0; }
    bool IsFastProfile() const override { return false; }
    void PeerLog(const std::string& text) override
    {
        if (log_) std::fprintf(stderr, "%s\n", text.c_str());
        // Requests are counted by the source's own log text, whether or not tracing prints it. If
        // the wording of that log line changes, the count stays at 0 and --max-requests no longer
        // ends the loop.
        if (text.rfind("DownloadURL ", 0) == 0) ++requests;
    }
    bool IsWorkingOnStarted() override { return false; }
    std::vector<uint32_t> GetStartedPieces() override { return {}; }
    const std::vector<uint32_t>& GetPieceList() override { return list_; }
    void PieceComplete(uint32_t) override {}
    const DL::DownloadSettings& GetSettings() const override { return settings; }

    DL::DownloadSettings settings;
    uint64_t requests = 0;
    bool log_ = false;

private:
    std::vector<uint32_t> list_;
};

DL::ServerEntry Server(const std::string& url)
{
    DL::ServerEntry entry;
    entry.url = url;
    return entry;
}

// Takes its own copy of the arguments because TakeRepeated removes pairs from it. Everything is
// built on the stack in order of dependence: host and storage, then the wrapper over the storage,
// then the source over both. Destruction runs in reverse, so nothing outlives what it refers to.
int Fetch(Arguments args)
{
    std::vector<std::string> servers, trackerServers;
    // Names are compared whole, so "--server" does not pick up "--server-from-tracker". Both must
    // be taken out before Options is built, as its list of names has neither. The search starts at
    // 1 to step over "fetch".
    if (!TakeRepeated(args, 1, "--server", servers) || !TakeRepeated(args, 1, "--server-from-tracker", trackerServers))
        return Usage("%s", kHttpSourceUsage);
    Options options(args, 1, {"--torrent", "--folder", "--cookie", "--seed", "--log", "--max-requests"},
                    {"--trace"});
    uint64_t seed = 0, maxRequests = 0;
    if (!options.ok() || !options.positional().empty() || !options.Has("--torrent") || !options.Has("--folder") ||
        !options.GetUnsigned("--seed", seed, 0) || !options.GetUnsigned("--max-requests", maxRequests, 0))
        return Usage("%s", kHttpSourceUsage);
    ApplyLogOption(options);
    // The generator is seeded only when the option is present, so an explicit --seed 0 still seeds
    // it, unlike leaving the option out.
    if (options.Has("--seed")) DL::SeedRandomForTesting(seed);

    DL::MetaInfo info;
    std::string reason;
    const std::string torrent = options.Get("--torrent");
    if (!DL::LoadResponse(torrent.c_str(), info, &reason))
        return BadInput("%s: %s", torrent.c_str(), reason.empty() ? "cannot load" : reason.c_str());
    std::string base = options.Get("--folder");
    if (base.empty() || base.back() != '/') base += "/";
    // A torrent with one file named like the torrent itself lies directly in the folder; any other
    // gets a subfolder. With --folder F and the name "game", a file "a.bin" becomes F/game/a.bin.
    if (info.files.size() != 1 || info.files[0].path != info.name) base += info.name + "/";
    std::vector<DL::MetaInfo::FileEntry> files;
    for (const DL::MetaInfo::FileEntry& file : info.files) files.push_back({base + file.path, file.length});

    // pieces holds 20 bytes of hash for each piece, end to end: 2000 bytes make 100 pieces.
    const uint32_t count = uint32_t(info.pieces.size() / 20);
    ToolSourceHost host(count);
    host.log_ = options.Has("--trace");
    // The cookie has to be in the host's settings before the source is made with that host further
    // down.
    if (options.Has("--cookie") && !SplitAssignment(options.Get("--cookie"), host.settings.cookieName,
                                                    host.settings.cookieValue))
        return Usage("%s", kHttpSourceUsage);
    // Without a limit, or with 0, the bound follows the piece count: 100 pieces allow 100 * 4 + 16
    // = 416 requests. This ends a run whose pieces keep being refused. The cast makes the product
    // 64 bits wide.
    if (maxRequests == 0) maxRequests = uint64_t(count) * 4 + 16;

    DL::TorrentStorage storage;
    storage.SetTrailerOwner(info.infoHash);
    if (!storage.Initialize(files, false, false)) {
        std::fprintf(stderr, "%s: could not initialize storage\n", ToolName());
        return kFailed;
    }
    DL::Testing::RecordingWrapperHost wrapperHost;
    wrapperHost.infoHash = info.infoHash;
    auto wrapper = std::make_unique<DL::StorageWrapper>();
    wrapper->Initialize(&wrapperHost, &storage, kRequestSize, reinterpret_cast<const uint8_t*>(info.pieces.data()),
                        count, int32_t(info.pieceLength), 0, true, nullptr, false, false, nullptr);
    wrapperHost.SetState(DL::kStateDownloading);

    // A copy, so that --server can replace the list while info keeps its own.
    std::vector<DL::ServerEntry> made = info.servers;
    if (!servers.empty()) {
        made.clear();
        for (const std::string& url : servers) made.push_back(Server(url));
    }
    DL::RateMeasure downloadMeasure(20, 1.0);
    DL::DownloadProgressMeter progress(int64_t(wrapper->GetAmountLeft()));
    DL::HttpPieceSource source(host, *wrapper, downloadMeasure, progress, 20, uint32_t(info.pieceLength),
                               uint64_t(info.chunkLength), count, UINT32_MAX, made, nullptr);
    // Handed in through SetServers rather than the constructor, so these URLs take the path of
    // servers learned later.
    if (!trackerServers.empty()) {
        std::vector<DL::ServerEntry> answered;
        for (const std::string& url : trackerServers) answered.push_back(Server(url));
        source.SetServers(answered);
    }

    uint32_t idleTicks = 0;
    // idleTicks counts ticks in a row that leave no current piece; three of them mean that nothing
    // can be chosen any more. A tick with a piece sets it back to 0. The request limit is looked
    // at only between ticks.
    while (wrapper->GetAmountLeft() > 0 && !source.IsForbidden() && idleTicks < 3 && host.requests < maxRequests) {
        source.Tick();
        if (source.GetCurrentPiece() >= 0) {
            idleTicks = 0;
            // Blocks until the source reports callbacks, which keeps the loop from spinning during
            // a transfer. A false result gives up the whole run, not just this piece.
            if (!source.WaitForCallbacks(kRequestWaitMs)) break;
        } else {
            ++idleTicks;
        }
    }
    // One more tick runs however the loop ended, and before the counters below are read.
    source.Tick();

    std::printf("complete=%d\n", wrapper->GetAmountLeft() == 0 ? 1 : 0);
    std::printf("pieces=%u\n", source.GetPiecesDelivered());
    std::printf("bad_pieces=%u\n", source.GetPiecesRefused());
    std::printf("forbidden=%d\n", source.IsForbidden() ? 1 : 0);
    std::printf("requests=%" PRIu64 "\n", host.requests);
    std::printf("delivered_bytes=%" PRIu64 "\n", source.GetDownloadedBytes());
    const std::set<std::string> used = source.GetServersUsed();
    std::printf("servers_used=%zu\n", used.size());
    for (const std::string& url : used) std::printf("server_used=%s\n", url.c_str());
    // Each line is copied so that its trailing newlines can be cut, leaving one output line per
    // log= entry unless a newline sits inside it.
    for (std::string line : wrapperHost.logs) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::printf("log=%s\n", line.c_str());
    }
    // The status is kOk even when the download is incomplete or forbidden; a caller has to read
    // complete= and forbidden= to tell.
    return kOk;
}

int HttpSource(const Arguments& args)
{
    if (args.empty() || args[0] != "fetch") return Usage("%s", kHttpSourceUsage);
    return Fetch(args);
}

TOOL_GROUP("httpsource", "the HTTP piece source alone over a storage wrapper", HttpSource);

}  // namespace
}  // namespace Toolframe
