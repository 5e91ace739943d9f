// The torrent metainfo: the record filled from a metainfo file, its reader,
// the server URL expansion, the canonical info encoding and compact peers.
//
// 1. The info hash is the SHA-1 of the info dictionary's raw bytes as the
//    file holds them, so that keys the canonical encoding leaves out
//    ("private", the keys of hybrid torrents) still count, as they do for
//    every tracker and peer. EncodeInfo gives the same bytes for files that
//    hold only the keys it writes, in canonical order.
// 2. The reader refuses what would harm the storage or the wrapper: a path
//    element or name that leaves the download folder, a piece geometry that
//    does not fit the data. Each refusal is one log line naming the reason.
// 3. Bytes after the top-level dictionary are ignored, so a metainfo file
//    that carries a meta data trailer still loads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvalde::Downloader {

struct ServerEntry {
    std::string url;
    std::string scheme;
    std::string host;
    std::string path;
    std::string spareText;
    uint32_t spareWord = 0;
    // First and last piece the server holds, compared unsigned: -1 is every piece.
    int32_t begin = 0;
    int32_t end = -1;
};

struct PeerAddress {
    std::string ip;
    int32_t port = 0;
    std::string peerId;
};

struct MetaInfo {
    struct FileEntry {
        std::string path;
        int64_t length = 0;
    };

    std::string announce;
    int32_t creationDate = 0;
    int32_t showEula = 0;
    int32_t choosePath = -1;
    int32_t pieceCount = 0;
    std::string pieces;
    int64_t pieceLength = 0;
    int64_t chunkLength = 0;
    int64_t totalLength = 0;
    std::string name;
    std::string launchTarget;
    std::string doneLabel;
    std::string downloadLabel;
    std::vector<FileEntry> files;
    std::string directDownload;
    int32_t downloadType = 0;
    std::vector<ServerEntry> servers;
    std::string notesUrl;
    std::string locale;
    int32_t autoLaunch = -1;
    bool disableP2P = false;
    bool ignoreRoot = false;
    int64_t alignmentLength = 0;
    // SHA-1 of the raw bytes of the info dictionary.
    std::array<uint8_t, 20> infoHash{};
    // The "http://" trackers of "announce-list", tier by tier, without
    // duplicates and without the "announce" URLs.
    std::vector<std::string> announceList;
};

constexpr int64_t kMaxPieceLength = int64_t(64) << 20;
// More URLs than this from one server text are dropped.
constexpr std::size_t kMaxServerUrls = 1024;

// Fills info from a metainfo held in memory. False when the top-level
// dictionary cannot be decoded or the file is refused; reason (when given)
// then holds the log line. A partly filled record is not rolled back.
bool ParseMetaInfo(const uint8_t* bytes, std::size_t count, MetaInfo& info, std::string* reason = nullptr);
// Resets info and fills it from the file at path.
bool LoadResponse(const char* path, MetaInfo& info, std::string* reason = nullptr);

// Splits text at "|" and expands a "[a-b,c]" range in the last host part of
// each "http://" URL; at most kMaxServerUrls URLs.
std::vector<std::string> ExpandServerUrls(const std::string& text);

// The canonical info dictionary: the single-file form when totalLength is
// not 0, else the multi-file form.
std::string EncodeInfo(const MetaInfo& info);

// One address per 6 bytes; false, appending nothing, for a count that is
// not a multiple of 6.
bool DecodeCompactPeers(const uint8_t* bytes, std::size_t count, std::vector<PeerAddress>& peers);

}  // namespace Corvalde::Downloader
