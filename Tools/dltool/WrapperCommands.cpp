// dltool wrapper check|feed|resume --torrent T --folder F [--log DIR]
//   Builds the storage (trailer owner: T's info hash) and a storage wrapper
//   over it with a recording host in place of the session, and prints
//   state=, have=K/N, amount_left=, relocated= (had pieces away from their
//   own place), holes= and log= (the folder of "storageinit.log").
//   check [--no-check-hashes] [--background]   the start-up check only
//   resume [...]                                check that first tries the
//                                               trailer; prints meta_loaded=
//   feed --from SRC [--source peer|http] [--pieces I,J,...|missing]
//        [--corrupt I] [--stop-after K|P%]
//     feeds the missing pieces of the payload SRC in blocks of the request
//     size (a damaged copy of piece I first), stops after K deliveries (or P
//     percent of the pieces; a damaged copy is a delivery of its own), then
//     saves the trailer as a session's shutdown does;
//     prints bad_pieces=, io_error=, complete= and trailer= as well.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "DlToolOptions.h"
#include "DownloaderLog.h"
#include "MetaInfo.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

// Exercises the storage wrapper without a network: it builds storage and wrapper over a folder,
// optionally pushes pieces from a finished payload into it, and prints the resulting state. The
// three commands share one path and differ in whether the saved trailer is tried and whether
// pieces are fed. Metadata and payload are loaded before the storage is opened, so a failure there
// leaves the target folder alone. The recording host stands in for the session; its completion
// count and state decide part of the output.
constexpr const char* kWrapperUsage =
    "wrapper check|feed|resume --torrent T --folder F [--no-check-hashes] [--background] [--log DIR] "
    "[--from SRC [--source peer|http] [--pieces I,J,...|missing] [--corrupt I] [--stop-after K|P%]]";
constexpr uint32_t kRequestSize = 16384;

// Appends one entry per file to files, with the full path below --folder. A torrent whose one file
// carries the torrent's own name gets no subfolder; others lie in a folder named after the
// torrent.
bool LoadTorrent(const Options& options, DL::MetaInfo& info, std::vector<DL::MetaInfo::FileEntry>& files)
{
    const std::string torrent = options.Get("--torrent");
    std::string reason;
    if (!DL::LoadResponse(torrent.c_str(), info, &reason)) {
        std::fprintf(stderr, "%s: %s: %s\n", ToolName(), torrent.c_str(), reason.empty() ? "cannot load" : reason.c_str());
        return false;
    }
    std::string base = options.Get("--folder");
    if (base.empty() || base.back() != '/') base += "/";
    const bool multi = info.files.size() != 1 || info.files[0].path != info.name;
    if (multi) base += info.name + "/";
    for (const DL::MetaInfo::FileEntry& file : info.files) files.push_back({base + file.path, file.length});
    return true;
}

// data points at the start of piece i, not of the payload. Over http the piece arrives as one
// block at offset 0. For a peer the result is that of the last block delivered, the one that
// completes the piece; if no request was open, nothing is delivered and the result is true.
bool FeedPiece(DL::StorageWrapper& wrapper, uint32_t i, const uint8_t* data, bool http)
{
    if (http) {
        wrapper.SetSource(DL::kSourceHttp);
        return wrapper.PieceCameIn(i, 0, data, wrapper.GetPieceLength(i), false);
    }
    wrapper.SetSource(DL::kSourcePeer);
    // All requests are taken out before the first delivery, so the loop over HasInactiveRequests
    // is not affected by blocks coming in. Each block is then read at its own offset, for example
    // data + 16384 for the second one.
    std::vector<DL::BlockRequest> blocks;
    while (wrapper.HasInactiveRequests(i)) blocks.push_back(wrapper.NewRequest(i));
    bool result = true;
    for (const DL::BlockRequest& block : blocks) result = wrapper.PieceCameIn(i, block.begin, data + block.begin, block.length, false);
    return result;
}

// Once the wrapper has been built and the options have passed, the exit code is kOk even if pieces
// were refused or an I/O error stopped the feed; the printed lines carry the outcome.
int Wrapper(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kWrapperUsage);
    const std::string command = args[0];
    Options options(args, 1, {"--torrent", "--folder", "--log", "--from", "--source", "--pieces", "--corrupt", "--stop-after"},
                    {"--no-check-hashes", "--background"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--torrent") || !options.Has("--folder") ||
        (command != "check" && command != "feed" && command != "resume") || (command == "feed" && !options.Has("--from")))
        return Usage("%s", kWrapperUsage);
    const std::string sourceKind = options.Get("--source", "peer");
    if (sourceKind != "peer" && sourceKind != "http") return Usage("%s", kWrapperUsage);
    ApplyLogOption(options);
    DL::MetaInfo info;
    std::vector<DL::MetaInfo::FileEntry> files;
    if (!LoadTorrent(options, info, files)) return kFailed;
    std::string payload;
    if (command == "feed" && !ReadPayload(info, options.Get("--from"), payload)) return kFailed;

    DL::TorrentStorage storage;
    storage.SetTrailerOwner(info.infoHash);
    if (!storage.Initialize(files, false, options.Has("--background"))) {
        std::fprintf(stderr, "%s: could not initialize storage\n", ToolName());
        return kFailed;
    }
    DL::Testing::RecordingWrapperHost host;
    host.infoHash = info.infoHash;
    const uint32_t count = static_cast<uint32_t>(info.pieces.size() / 20);
    auto wrapper = std::make_unique<DL::StorageWrapper>();
    wrapper->Initialize(&host, &storage, kRequestSize, reinterpret_cast<const uint8_t*>(info.pieces.data()), count,
                        static_cast<int32_t>(info.pieceLength), 0, !options.Has("--no-check-hashes"), nullptr,
                        options.Has("--background"), command != "check", nullptr);
    if (host.completions == 0) host.SetState(DL::kStateDownloading);

    uint32_t bad = 0;
    if (command == "feed") {
        std::vector<uint32_t> pieces;
        const std::string list = options.Get("--pieces", "missing");
        if (list == "missing") {
            // "missing" simply lists all indices; the feeding loop skips those the wrapper already
            // has.
            for (uint32_t i = 0; i < count; ++i) pieces.push_back(i);
        } else {
            std::size_t at = 0;
            // The test includes the end of the string so that an empty item after a trailing comma
            // is parsed too and not silently dropped. For "1,4" the items start at 0 and 2, and at
            // becomes 4, past the length of 3, which ends the loop.
            while (at <= list.size()) {
                std::size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                int64_t piece = 0;
                if (!ParseInt(list.substr(at, comma - at), piece) || piece < 0 || piece >= count)
                    return Usage("--pieces: indices below %u", count);
                pieces.push_back(static_cast<uint32_t>(piece));
                at = comma + 1;
            }
        }
        // The largest value stands for no limit, as the number of deliveries cannot reach it.
        uint64_t stopAfter = UINT64_MAX;
        if (options.Has("--stop-after")) {
            std::string text = options.Get("--stop-after");
            const bool percent = !text.empty() && text.back() == '%';
            if (percent) text.pop_back();
            int64_t value = 0;
            if (!ParseInt(text, value) || value < 0) return Usage("--stop-after K or P%%");
            // The percentage is taken of all pieces, not of the missing ones, and rounds down: 50%
            // of 7 pieces is 350 / 100, so 3 deliveries. A limit of 0 feeds nothing.
            stopAfter = percent ? uint64_t(value) * count / 100 : uint64_t(value);
        }
        // -1 matches no piece index, so without --corrupt no piece is damaged.
        int64_t corrupt = -1;
        if (options.Has("--corrupt") && (!ParseInt(options.Get("--corrupt"), corrupt) || corrupt < 0 || corrupt >= count))
            return Usage("--corrupt: an index below %u", count);
        const bool http = sourceKind == "http";
        uint64_t fed = 0;
        for (uint32_t i : pieces) {
            if (fed >= stopAfter || wrapper->HasIOError()) break;
            // This applies to an explicit --pieces list as well, and it also skips a second
            // mention of a piece that was accepted the first time. A piece skipped here is not
            // damaged either and does not count as a delivery.
            if (wrapper->HavePiece(i)) continue;
            // Widening i first keeps the offset in 64 bits: piece 5000 of 1 MiB pieces starts at
            // 5242880000, beyond what 32 bits hold.
            const uint8_t* data = reinterpret_cast<const uint8_t*>(payload.data()) + uint64_t(i) * info.pieceLength;
            if (int64_t(i) == corrupt) {
                std::string damaged(reinterpret_cast<const char*>(data), wrapper->GetPieceLength(i));
                // XOR with a non-zero mask changes the middle byte whatever its value, so the copy
                // differs from the original in exactly one byte.
                damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
                if (!FeedPiece(*wrapper, i, reinterpret_cast<const uint8_t*>(damaged.data()), http)) ++bad;
                // The damaged copy uses up one delivery. With --stop-after 1 the feed ends here
                // and the intact copy that would follow is not sent.
                if (++fed >= stopAfter || wrapper->HasIOError()) break;
            }
            FeedPiece(*wrapper, i, data, http);
            ++fed;
        }
        // The state is brought up to date before the trailer is saved, and the state= line below
        // prints it.
        if (host.completions != 0) host.state = DL::kStateComplete;
        wrapper->SaveMetaData();
    }
    uint32_t relocated = 0;
    // Pieces the wrapper does not have are left out, since their entry in the map says nothing
    // about stored data.
    for (const auto& [piece, place] : wrapper->GetPlaces())
        if (wrapper->HavePiece(piece) && piece != place) ++relocated;
    const DL::Bitfield& have = wrapper->GetHave();
    // The first number of have= is derived from the gaps: 10 pieces with 3 missing print as 7/10.
    std::printf("state=%u\nhave=%u/%u\namount_left=%" PRIu64 "\nrelocated=%u\nholes=%zu\n", host.state,
                have.Length() - have.Missing(), have.Length(), wrapper->GetAmountLeft(), relocated,
                wrapper->GetHoles().size());
    if (command != "check") std::printf("meta_loaded=%d\n", wrapper->MetaDataLoaded() ? 1 : 0);
    if (command == "feed")
        std::printf("bad_pieces=%u\nio_error=%d\ncomplete=%d\ntrailer=%u\n", bad, wrapper->HasIOError() ? 1 : 0,
                    host.completions != 0 ? 1 : 0, storage.GetTrailerLength());
    std::printf("log=%s\n", DL::DownloaderLogConfig::Get().GetFolder().c_str());
    // The wrapper goes first because it was given pointers to both the storage and the host.
    wrapper.reset();
    return kOk;
}

TOOL_GROUP("wrapper", "storage wrapper: check|feed|resume", Wrapper);

}  // namespace
}  // namespace Toolframe
