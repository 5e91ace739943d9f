/*
 * Builds a metainfo in memory from a file or folder, and can write it to disk. MakeTorrent lists
 * the files in a fixed order and streams each through one PieceHasher, so that pieces run on
 * across file borders. It then encodes the info dictionary, merges it with the caller's keys in
 * sorted order and joins the result. WriteTorrent saves those bytes.
 */
#include "TorrentWriter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "Bencode.h"
#include "Corvalde/Sys/Hash.h"

namespace Corvalde::Downloader::Testing {

namespace fs = std::filesystem;

namespace {

// Decimal digits with an optional "-" that fit 64 bits.
bool IsInteger(const std::string& value, int64_t& number)
{
    // Skips the sign, so "-" alone and the empty string have no digits and count as strings, as
    // does "12a".
    const std::size_t digits = !value.empty() && value[0] == '-' ? 1 : 0;
    std::size_t stop = 0;
    return value.size() > digits && value.find_first_not_of("0123456789", digits) == std::string::npos &&
           ScanNumber(reinterpret_cast<const uint8_t*>(value.data()), 0, value.size(), &number, &stop) &&
           stop == value.size();
}

// Feeds every file in order into the piece digests.
class PieceHasher {
public:
    explicit PieceHasher(int64_t pieceLength) : pieceLength_(pieceLength) { Hash::SHA1::Init(context_); }

    // Cuts the input at piece borders, whatever the chunk size. With pieces of 10 and two chunks
    // of 8, the second gives 2 bytes to finish the first piece and 6 to start the next.
    void Feed(const char* data, std::size_t count)
    {
        while (count > 0) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(count), pieceLength_ - filled_));
            Hash::SHA1::Update(context_, data, take);
            filled_ += static_cast<int64_t>(take);
            data += take;
            count -= take;
            if (filled_ == pieceLength_) Finish();
        }
    }
    // Closes a short last piece. A payload that ends on a piece border gets no extra digest, and
    // an empty one gives an empty string.
    std::string Done()
    {
        if (filled_ > 0) Finish();
        return pieces_;
    }

private:
    void Finish()
    {
        uint8_t digest[Hash::SHA1::kDigestSize];
        Hash::SHA1::Final(context_, digest);
        // Appended with its length, as a digest may contain zero bytes.
        pieces_.append(reinterpret_cast<const char*>(digest), sizeof digest);
        Hash::SHA1::Init(context_);
        filled_ = 0;
    }

    int64_t pieceLength_;
    int64_t filled_ = 0;
    Hash::SHA1::Context context_{};
    std::string pieces_;
};

bool HashFile(const fs::path& path, PieceHasher& hasher)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The final short read fails the stream but leaves its bytes in the buffer, so the loop also
    // tests gcount: a file of 70000 bytes comes as 65536 and 4464.
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) hasher.Feed(buffer, static_cast<std::size_t>(in.gcount()));
    // Reaching the end sets the fail bit too, so only the bad bit tells a read error.
    return !in.bad();
}

}  // namespace

// Writes out and filled only once everything has succeeded, so a failure leaves both as they were.
bool MakeTorrent(const std::string& payload, int64_t pieceLength, const TorrentKeys& keys, std::string& out,
                 std::string& error, MetaInfo* filled)
{
    if (pieceLength <= 0) {
        error = "the piece length must be positive";
        return false;
    }
    std::error_code code;
    const fs::path root = fs::absolute(payload, code);
    MetaInfo info;
    info.pieceLength = pieceLength;
    info.name = root.filename().string();
    PieceHasher hasher(pieceLength);
    if (fs::is_regular_file(root, code)) {
        info.totalLength = static_cast<int64_t>(fs::file_size(root, code));
        info.files.push_back({info.name, info.totalLength});
        // The size query reports through code, which is tested here before the record is used.
        if (code || !HashFile(root, hasher)) {
            error = "cannot read " + payload;
            return false;
        }
    } else if (fs::is_directory(root, code)) {
        std::vector<std::string> relative;
        for (auto it = fs::recursive_directory_iterator(root, code); !code && it != fs::recursive_directory_iterator();
             it.increment(code))
            if (it->is_regular_file()) relative.push_back(fs::relative(it->path(), root).generic_string());
        // Directory iteration has no fixed order, and the order decides both the piece digests and
        // the info hash. Bytes are compared, so "a.txt" comes before "a/b".
        std::sort(relative.begin(), relative.end());
        for (const std::string& path : relative) {
            info.files.push_back({path, static_cast<int64_t>(fs::file_size(root / path, code))});
            if (code || !HashFile(root / path, hasher)) {
                error = "cannot read " + (root / path).string();
                return false;
            }
        }
    } else {
        error = "no file or folder at " + payload;
        return false;
    }
    info.pieces = hasher.Done();
    // Each SHA-1 digest takes 20 bytes, so 60 bytes mean 3 pieces.
    info.pieceCount = static_cast<int32_t>(info.pieces.size() / 20);

    // Bencoded dictionaries need their keys sorted, which the map provides. If a key is given
    // twice, the last value wins.
    std::map<std::string, std::string> top;
    for (const auto& [key, value] : keys) {
        if (key == "info") {
            error = "the key \"info\" is the writer's own";
            return false;
        }
        int64_t number = 0;
        top[key] = IsInteger(value, number) ? EncodeInteger(number) : EncodeString(value);
    }
    // Goes through the same map, so that it lands in its sorted place among the caller's keys.
    top["info"] = EncodeInfo(info);
    out = "d";
    // The values in the map are already encoded; only the key still has to be.
    for (const auto& [key, value] : top) out += EncodeString(key) + value;
    out += "e";
    if (filled) *filled = info;
    return true;
}

// The file is opened only after the bytes are made, so an unreadable payload does not touch an
// existing file at outPath.
bool WriteTorrent(const std::string& payload, int64_t pieceLength, const TorrentKeys& keys, const std::string& outPath,
                  std::string& error)
{
    std::string bytes;
    if (!MakeTorrent(payload, pieceLength, keys, bytes, error)) return false;
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    // Also catches a failed open, since writing to such a stream fails. The flush brings out
    // errors that buffering would hide until the stream is closed.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
        error = "cannot write " + outPath;
        return false;
    }
    return true;
}

}  // namespace Corvalde::Downloader::Testing
