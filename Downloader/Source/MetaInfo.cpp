/*
 * Turns a bencoded metainfo file into a MetaInfo record, and writes the info dictionary and reads
 * compact peer lists on their own. LoadResponse brings the file into memory and hands it to
 * ParseMetaInfo, which decodes it into a value tree and copies fields from there into the record.
 * Top-level keys come first because the server and tracker readers use them. The name is checked
 * before the file list, and the file list yields the total length that the piece check needs.
 * Refusals of the content pass through one helper that logs the reason and returns false.
 */
#include "MetaInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "Bencode.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderLog.h"
#include "DownloaderUtil.h"

namespace Corvalde::Downloader {

namespace {

// A metainfo file larger than this is not read into memory: even a torrent
// of a million pieces stays far below it.
constexpr uint64_t kMaxMetaInfoSize = uint64_t(256) << 20;

// Keeps the low 32 bits instead of refusing a large number: 4294967297 becomes 1, while -1 stays
// -1.
int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Returns false in every case, so that a caller can log, fill the reason and leave in one
// statement. The reason may be null.
bool Refuse(std::string* reason, const std::string& text)
{
    DownloaderLog log;
    log.Open(nullptr, "metainfolog.log");
    log.Write("Refused metainfo: " + text);
    if (reason) *reason = text;
    return false;
}

// A zero byte is written as a backslash and a 0, so that it cannot cut the line short where the
// text is handled as a C string. Other bytes pass unchanged.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out + "\"";
}

// Elements that would make a joined path leave the download folder, or
// that no file system holds.
bool IsBadPathElement(const std::string& element)
{
    // The explicit length 3 makes the zero byte part of the searched set; without it the string
    // would end before that byte.
    return element.empty() || element == "." || element == ".." ||
           element.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

// Differs from the path element test in one point: a backslash is accepted in a name but not in a
// path element.
bool IsBadName(const std::string& name)
{
    return name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos;
}

ServerEntry MakeServer(const std::string& url, int32_t begin, int32_t end)
{
    ServerEntry server;
    server.url = url;
    SplitUrl(url, server.scheme, server.host, server.path);
    server.begin = begin;
    server.end = end;
    return server;
}

// An absent key leaves its field alone, so the default of -1 in autoLaunch and choosePath stays
// distinct from a 0 in the file.
void ReadTopLevelKeys(const BencodeValue& top, MetaInfo& info)
{
    auto text = [&](const char* key, std::string& field) {
        if (top.Has(key)) field = top[key].text;
    };
    auto word = [&](const char* key, int32_t& field) {
        if (top.Has(key)) field = Low32(top[key].integer);
    };
    text("announce", info.announce);
    word("creation date", info.creationDate);
    text("launch target", info.launchTarget);
    // Writes the same field as the line above and comes after it, so this key wins when a file has
    // both.
    text("mac launch target", info.launchTarget);
    word("autolaunch", info.autoLaunch);
    text("download label", info.downloadLabel);
    text("done label", info.doneLabel);
    word("show eula", info.showEula);
    word("choose path", info.choosePath);
    text("direct download", info.directDownload);
    text("notes url", info.notesUrl);
    text("locale", info.locale);
    if (top.Has("disable p2p")) info.disableP2P = top["disable p2p"].integer != 0;
    if (top.Has("ignore root")) info.ignoreRoot = top["ignore root"].integer != 0;
}

// Servers from "direct download" come before those of "server list" and cover every piece. This
// needs the top-level keys to have been read.
void ReadServers(const BencodeValue& top, MetaInfo& info)
{
    if (top.Has("direct download"))
        for (const std::string& url : ExpandServerUrls(info.directDownload)) info.servers.push_back(MakeServer(url, 0, -1));
    const BencodeValue& list = top["server list"];
    if (list.kind != BencodeValue::kList) return;
    for (const BencodeValue& element : *list.list) {
        const BencodeValue& begin = element["begin"];
        const BencodeValue& end = element["end"];
        const BencodeValue& url = element["url"];
        // An entry with a missing or wrongly typed key is skipped; the rest of the list still
        // counts and the file is not refused.
        if (begin.kind != BencodeValue::kInteger || end.kind != BencodeValue::kInteger ||
            url.kind != BencodeValue::kString)
            continue;
        info.servers.push_back(MakeServer(url.text, Low32(begin.integer), Low32(end.integer)));
    }
}

void ReadAnnounceList(const BencodeValue& top, MetaInfo& info)
{
    const BencodeValue& tiers = top["announce-list"];
    if (tiers.kind != BencodeValue::kList) return;
    const std::vector<std::string> announced = SplitText(info.announce, '|');
    for (const BencodeValue& tier : *tiers.list) {
        if (tier.kind != BencodeValue::kList) continue;
        for (const BencodeValue& entry : *tier.list) {
            const std::string& url = entry.text;
            if (entry.kind != BencodeValue::kString || url.compare(0, 7, "http://") != 0) continue;
            if (std::find(announced.begin(), announced.end(), url) != announced.end()) continue;
            if (std::find(info.announceList.begin(), info.announceList.end(), url) != info.announceList.end()) continue;
            info.announceList.push_back(url);
        }
    }
}

// The file list; false (with the reason) for a shape or element that is refused.
bool ReadFiles(const BencodeValue& infoDictionary, MetaInfo& info, int64_t& total, std::string* reason)
{
    total = 0;
    if (!infoDictionary.Has("files")) {
        const BencodeValue& length = infoDictionary["length"];
        if (length.integer < 0) return Refuse(reason, "negative length of " + Quoted(info.name));
        // Only the single-file form sets totalLength. The multi-file form hands its sum back
        // through total alone, and EncodeInfo later picks the form by whether totalLength is 0.
        info.totalLength = length.integer;
        info.files.push_back({info.name, info.totalLength});
        total = info.totalLength;
        return true;
    }
    const BencodeValue& files = infoDictionary["files"];
    if (files.kind != BencodeValue::kList) return Refuse(reason, "\"files\" is not a list");
    std::size_t index = 0;
    for (const BencodeValue& file : *files.list) {
        ++index;
        const std::string which = "file " + std::to_string(index);
        if (file.kind != BencodeValue::kDictionary) return Refuse(reason, which + " is not a dictionary");
        const BencodeValue& path = file["path"];
        if (path.kind != BencodeValue::kList || path.list->empty())
            return Refuse(reason, "empty or missing path list of " + which);
        MetaInfo::FileEntry entry;
        // Elements are joined with "/", so "a" and "b" give "a/b". Since no element may contain a
        // "/", EncodeInfo can split the path back into the same elements.
        for (const BencodeValue& element : *path.list) {
            if (element.kind != BencodeValue::kString || IsBadPathElement(element.text))
                return Refuse(reason, "path element " + Quoted(element.text) + " of " + which);
            if (!entry.path.empty()) entry.path += "/";
            entry.path += element.text;
        }
        entry.length = file["length"].integer;
        if (entry.length < 0) return Refuse(reason, "negative length of " + Quoted(entry.path));
        // Tested before the addition, because a signed overflow is undefined: with 10 left below
        // the maximum, a length of 10 passes and 11 is refused.
        if (entry.length > INT64_MAX - total) return Refuse(reason, "total length beyond 64 bits");
        total += entry.length;
        info.files.push_back(std::move(entry));
    }
    return true;
}

bool CheckPieces(const MetaInfo& info, int64_t total, std::string* reason)
{
    // Has to come first, as the piece length is the divisor below.
    if (info.pieceLength < 1 || info.pieceLength > kMaxPieceLength)
        return Refuse(reason, "piece length " + std::to_string(info.pieceLength) + " not in 1 to " +
                                  std::to_string(kMaxPieceLength));
    if (info.pieces.size() % 20 != 0)
        return Refuse(reason, "\"pieces\" of " + std::to_string(info.pieces.size()) + " bytes, not a multiple of 20");
    // Rounds up without adding to total, which could overflow: 100 bytes in pieces of 40 give 99 /
    // 40 + 1 = 3, and 80 bytes give 2. A total of 0 needs its own case, since the formula would
    // give 1.
    const int64_t expected = total == 0 ? 0 : (total - 1) / info.pieceLength + 1;
    if (expected > INT32_MAX || static_cast<int64_t>(info.pieces.size() / 20) != expected)
        return Refuse(reason, std::to_string(info.pieces.size() / 20) + " piece digests for " + std::to_string(expected) +
                                  " pieces of the data");
    return true;
}

}  // namespace

// Fields are stored as they are read, before the later checks, so the record is usable only after
// true. It is not reset here; LoadResponse does that.
bool ParseMetaInfo(const uint8_t* bytes, std::size_t count, MetaInfo& info, std::string* reason)
{
    // The count is tested first, so an empty buffer is not read.
    if (count == 0 || bytes[0] != 'd') return Refuse(reason, "not a bencoded dictionary");
    std::size_t position = 0;
    const BencodeValue top = DecodeDictionary(bytes, position, count);
    if (top.kind != BencodeValue::kDictionary) return Refuse(reason, "not a bencoded dictionary");

    ReadTopLevelKeys(top, info);
    ReadServers(top, info);
    if (top.Has("download type")) info.downloadType = Low32(top["download type"].integer);
    info.alignmentLength = 0;
    if (top.Has("alignment length")) info.alignmentLength = top["alignment length"].integer;
    ReadAnnounceList(top, info);

    const BencodeValue& infoDictionary = top["info"];
    if (infoDictionary.kind != BencodeValue::kDictionary) return Refuse(reason, "no \"info\" dictionary");
    info.name = infoDictionary["name"].text;
    info.pieces = infoDictionary["pieces"].text;
    info.pieceLength = infoDictionary["piece length"].integer;
    info.chunkLength = 0;
    // Read from the top-level dictionary, so it is not part of the info hash. Absent or 0 means
    // the piece length.
    if (top.Has("chunk length")) info.chunkLength = top["chunk length"].integer;
    if (info.chunkLength == 0) info.chunkLength = info.pieceLength;
    // Capped so that the cast cannot turn negative; CheckPieces refuses a count that does not fit
    // the data.
    info.pieceCount = static_cast<int32_t>(std::min<std::size_t>(info.pieces.size() / 20, INT32_MAX));
    // The span positions are offsets into bytes, so the hash must run over the very buffer that
    // was decoded.
    Hash::SHA1::Compute(info.infoHash.data(), bytes + infoDictionary.spanBegin,
                        infoDictionary.spanEnd - infoDictionary.spanBegin);

    if (IsBadName(info.name)) return Refuse(reason, "name " + Quoted(info.name));
    int64_t total = 0;
    if (!ReadFiles(infoDictionary, info, total, reason)) return false;
    return CheckPieces(info, total, reason);
}

// The record is reset even when the call then fails. A null or empty path gives no reason; an open
// or read failure fills the reason but, unlike a refusal, writes no log line.
bool LoadResponse(const char* path, MetaInfo& info, std::string* reason)
{
    info = MetaInfo{};
    if (path == nullptr || *path == '\0') return false;
    File::Handle handle = nullptr;
    if (!File::Open(path, File::kModeReadExisting, handle)) {
        if (reason) *reason = std::string("cannot open ") + path;
        return false;
    }
    uint64_t size = 0;
    bool read = File::GetFileSize(handle, size) && size <= kMaxMetaInfoSize;
    std::unique_ptr<uint8_t[]> buffer;
    if (read) {
        // The extra byte keeps the allocation from being empty for an empty file, which
        // ParseMetaInfo then refuses by its count.
        buffer = std::make_unique<uint8_t[]>(static_cast<std::size_t>(size) + 1);
        // The size limit has been tested, so the cast loses nothing. A short read shows as got
        // differing from size.
        uint32_t got = static_cast<uint32_t>(size);
        read = File::ReadAt(handle, buffer.get(), 0, got, 0) && got == size;
    }
    // Closed before the result is looked at, so a failed read does not leak the handle.
    File::Close(handle);
    if (!read) {
        if (reason) *reason = std::string("cannot read ") + path;
        return false;
    }
    return ParseMetaInfo(buffer.get(), static_cast<std::size_t>(size), info, reason);
}

// Bencoding wants sorted keys, and the order here is that order: "files" or "length", "name",
// "piece length", "pieces". The space in "piece length" sorts before the "s".
std::string EncodeInfo(const MetaInfo& info)
{
    std::string out = "d";
    if (info.totalLength != 0) {
        out += EncodeString("length") + EncodeInteger(info.totalLength);
    } else {
        out += EncodeString("files") + "l";
        for (const MetaInfo::FileEntry& file : info.files) {
            // A file "a/b" of 5 bytes becomes d6:lengthi5e4:pathl1:a1:bee, the last two letters
            // closing the path list and the dictionary.
            out += "d" + EncodeString("length") + EncodeInteger(file.length) + EncodeString("path") + "l";
            for (const std::string& piece : SplitText(file.path, '/')) out += EncodeString(piece);
            out += "ee";
        }
        out += "e";
    }
    out += EncodeString("name") + EncodeString(info.name);
    out += EncodeString("piece length") + EncodeInteger(info.pieceLength);
    out += EncodeString("pieces") + EncodeString(info.pieces);
    return out + "e";
}

bool DecodeCompactPeers(const uint8_t* bytes, std::size_t count, std::vector<PeerAddress>& peers)
{
    if (count % 6 != 0) return false;
    for (std::size_t at = 0; at < count; at += 6) {
        // Four numbers of three digits, three dots and the closing zero just fill the 16 bytes.
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
        PeerAddress peer;
        peer.ip = ip;
        // The port has its high byte first: 26 and 225 give 26 * 256 + 225 = 6881.
        peer.port = bytes[at + 4] * 256 + bytes[at + 5];
        peers.push_back(std::move(peer));
    }
    return true;
}

}  // namespace Corvalde::Downloader
