// dltool torrent info [--log DIR] FILE
//   loads a metainfo and prints info_hash=, encode_info_hash= (the SHA-1 of
//   the canonical re-encoding), name=, piece_length=, piece_count=,
//   total_length= (of all files), files=, one file=<length> <path> per file,
//   one server=<begin> <end> <url> per server, announce=, one announce_list=
//   per extra tracker, and the maker's switches. --log DIR turns the
//   downloader log on in DIR (refusals and capped server lists go there).
// dltool torrent make --piece-length N --out FILE [--key NAME=VALUE]... PATH
//   writes a metainfo for the file or folder PATH with our own encoder;
//   values of decimal digits are written as integers.
#include <cinttypes>
#include <cstdio>

#include "Corvalde/Sys/Hash.h"
#include "DlToolOptions.h"
#include "MetaInfo.h"
#include "TorrentWriter.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr const char* kTorrentUsage =
    "torrent info [--log DIR] FILE | torrent make --piece-length N --out FILE [--key NAME=VALUE]... PATH";

int Info(const Arguments& args)
{
    Options options(args, 1, {"--log"});
    if (!options.ok() || options.positional().size() != 1) return Usage("%s", kTorrentUsage);
    ApplyLogOption(options);
    DL::MetaInfo info;
    std::string reason;
    if (!DL::LoadResponse(options.positional()[0].c_str(), info, &reason)) {
        std::fprintf(stderr, "%s: %s: %s\n", ToolName(), options.positional()[0].c_str(),
                     reason.empty() ? "cannot load" : reason.c_str());
        return kFailed;
    }
    const std::string encoded = DL::EncodeInfo(info);
    uint8_t digest[20];
    Corvalde::Hash::SHA1::Compute(digest, encoded.data(), encoded.size());
    int64_t total = 0;
    for (const DL::MetaInfo::FileEntry& file : info.files) total += file.length;
    std::printf("info_hash=%s\nencode_info_hash=%s\n", LowerHex(info.infoHash.data(), 20).c_str(),
                LowerHex(digest, 20).c_str());
    std::printf("name=%s\npiece_length=%" PRId64 "\npiece_count=%d\ntotal_length=%" PRId64 "\nfiles=%zu\n",
                info.name.c_str(), info.pieceLength, info.pieceCount, total, info.files.size());
    for (const DL::MetaInfo::FileEntry& file : info.files)
        std::printf("file=%" PRId64 " %s\n", file.length, file.path.c_str());
    std::printf("servers=%zu\n", info.servers.size());
    for (const DL::ServerEntry& server : info.servers)
        std::printf("server=%d %d %s\n", server.begin, server.end, server.url.c_str());
    std::printf("announce=%s\n", info.announce.c_str());
    for (const std::string& url : info.announceList) std::printf("announce_list=%s\n", url.c_str());
    std::printf("disable_p2p=%d\nignore_root=%d\nchunk_length=%" PRId64 "\nalignment_length=%" PRId64 "\n",
                info.disableP2P ? 1 : 0, info.ignoreRoot ? 1 : 0, info.chunkLength, info.alignmentLength);
    return kOk;
}

int Make(const Arguments& given)
{
    Arguments args = given;
    std::vector<std::string> keys;
    if (!TakeRepeated(args, 1, "--key", keys)) return Usage("%s", kTorrentUsage);
    Options options(args, 1, {"--piece-length", "--out"});
    ApplyLogOption(options);
    int64_t pieceLength = 0;
    if (!options.ok() || options.positional().size() != 1 || !options.Has("--out") ||
        !options.GetInt("--piece-length", pieceLength, 262144))
        return Usage("%s", kTorrentUsage);
    DL::Testing::TorrentKeys pairs;
    for (const std::string& key : keys) {
        std::string name, value;
        if (!SplitAssignment(key, name, value)) return Usage("--key %s: not NAME=VALUE", key.c_str());
        pairs.emplace_back(name, value);
    }
    std::string bytes, error;
    if (!DL::Testing::MakeTorrent(options.positional()[0], pieceLength, pairs, bytes, error)) {
        std::fprintf(stderr, "%s: %s\n", ToolName(), error.c_str());
        return kFailed;
    }
    const std::string out = options.Get("--out");
    if (!WriteFileWhole(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        return BadInput("cannot write %s", out.c_str());
    std::printf("written=%zu\n", bytes.size());
    return kOk;
}

int Torrent(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kTorrentUsage);
    if (args[0] == "info") return Info(args);
    if (args[0] == "make") return Make(args);
    return Usage("%s", kTorrentUsage);
}

TOOL_GROUP("torrent", "metainfo files: info|make", Torrent);

}  // namespace
}  // namespace Toolframe
