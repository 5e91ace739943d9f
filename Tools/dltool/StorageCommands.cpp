// dltool storage init|trailer|write|read|complete --torrent T --folder F
//                 [--meta-host FILE] [--preallocate] [--background] [--log DIR]
//   Every command loads T, joins its files to F (F/NAME/PATH for a
//   multi-file torrent, F/NAME for a single file), initializes the storage
//   (trailer owner: T's info hash) and prints total_length=, trailer= (the
//   trailer cut off the host, 0 for none) and host_size= (the host's data
//   file afterwards). The storage is destroyed at the end, which appends
//   the trailer it holds.
//   init                                        nothing more
//   trailer --set N                             holds a genuine N-byte block
//   write --from SRC [--order forward|shuffle] [--seed S] [--pieces I,J,...]
//         writes the pieces (all by default) taken from the payload SRC
//   read --offset O --length L [--out FILE]     prints bytes= and sha1=
//   complete                                    renames the .part files
// dltool --fail CODE:N[:ERR] fails the N-th file operation of CODE.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "Corvalde/Sys/Hash.h"
#include "DlToolOptions.h"
#include "MetaInfo.h"
#include "FaultOption.h"
#include "TorrentStorage.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;
namespace File = Corvalde::File;

constexpr const char* kStorageUsage =
    "storage init|trailer|write|read|complete --torrent T --folder F [--meta-host FILE] [--preallocate] "
    "[--background] [--log DIR] [--set N] [--from SRC [--order forward|shuffle] [--seed S] [--pieces I,J,...]] "
    "[--offset O --length L [--out FILE]]";

// Keeps the torrent's own description next to the paths on disk: the storage is opened with files,
// while piece counts, lengths and the hash come from info.
struct Loaded {
    DL::MetaInfo info;
    std::vector<DL::MetaInfo::FileEntry> files;  // joined to the folder
};

// Fills loaded and reports a failure on standard error itself, so the caller just returns its exit
// code.
bool Load(const Options& options, Loaded& loaded)
{
    const std::string torrent = options.Get("--torrent");
    std::string reason;
    if (!DL::LoadResponse(torrent.c_str(), loaded.info, &reason)) {
        std::fprintf(stderr, "%s: %s: %s\n", ToolName(), torrent.c_str(), reason.empty() ? "cannot load" : reason.c_str());
        return false;
    }
    std::string base = options.Get("--folder");
    // "out" and "out/" both become "out/", so the paths can simply be appended.
    if (base.empty() || base.back() != '/') base += "/";
    // A single-file torrent is one whose lone path equals its name: "a.bin" goes to out/a.bin. One
    // file "b.bin" under the name "a" counts as a folder and goes to out/a/b.bin. The size test
    // comes first, so files[0] is not read from an empty list.
    const bool multi = loaded.info.files.size() != 1 || loaded.info.files[0].path != loaded.info.name;
    if (multi) base += loaded.info.name + "/";
    // Order and lengths stay those of the torrent, on which the byte offsets of the pieces depend.
    for (const DL::MetaInfo::FileEntry& file : loaded.info.files) loaded.files.push_back({base + file.path, file.length});
    return true;
}

// Size on disk of the file that hosts the trailer, or 0 if the storage has no host.
uint64_t HostSize(const DL::TorrentStorage& storage)
{
    const std::string& host = storage.GetMetaHostPath();
    if (host.empty()) return 0;
    auto found = storage.GetFiles().find(host);
    // While a file is marked inPart its data lies under the name with the part suffix. A host that
    // is not among the storage's files is looked up under its plain path.
    const bool inPart = found != storage.GetFiles().end() && found->second.inPart;
    // Starts zeroed, so a lookup that fills in nothing reports 0.
    File::FileInfo info{};
    File::GetFileInfoByPath((inPart ? host + DL::kPartSuffix : host).c_str(), info);
    return info.size;
}

// A block the storage accepts as its own: the magic text, the info hash,
// filler, and the footer.
std::unique_ptr<uint8_t[]> GenuineBlock(const DL::MetaInfo& info, uint32_t size)
{
    // The size must cover the hash's end plus the footer, or the copies below would run past the
    // block. The trailer command checks this before it calls.
    auto block = std::make_unique<uint8_t[]>(size);
    std::memset(block.get(), 0, size);
    std::memcpy(block.get(), DL::kMetaMagic.data(), DL::kMetaMagicSize);
    // The same hash that Storage names as trailer owner, which is what makes the block count as
    // this torrent's.
    std::memcpy(block.get() + DL::kMetaInfoHashOffset, info.infoHash.data(), info.infoHash.size());
    // The filler depends on the position, so shifted or lost bytes show up: index 1 would give
    // 131, index 2 gives 262 mod 256 = 6, and index 200 gives 88. At the smallest allowed size the
    // loop does not run.
    for (uint32_t i = DL::kMetaInfoHashOffset + 20; i + DL::kTrailerFooterSize < size; ++i)
        block[i] = static_cast<uint8_t>(i * 131u);
    const uint32_t magic = DL::kTrailerMagic;
    // The length is stored negated: a body of 1000 bytes becomes 4294966296, which is -1000 when
    // read as signed. That is the distance from the footer back to the start of the block.
    const uint32_t length = 0u - (size - DL::kTrailerFooterSize);
    // Written byte by byte, lowest first, so the layout does not depend on the machine's byte
    // order. The magic takes the four bytes before the last four, the length the last four.
    for (int i = 0; i < 4; ++i) {
        block[size - 8 + i] = static_cast<uint8_t>(magic >> (8 * i));
        block[size - 4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return block;
}

// Appends the piece numbers to write, in writing order. False stands for a bad list, seed or
// order, which the caller answers with the usage text.
bool PieceList(const Options& options, int32_t count, std::vector<int32_t>& pieces)
{
    if (!options.Has("--pieces")) {
        for (int32_t i = 0; i < count; ++i) pieces.push_back(i);
    } else {
        std::string list = options.Get("--pieces");
        std::size_t at = 0;
        // The <= lets the empty part after a trailing comma reach ParseInt instead of being
        // skipped: "1,2," has length 4 and the third part starts at 4. After a last part without a
        // comma, at is one past the length and the loop ends.
        while (at <= list.size()) {
            std::size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            int64_t piece = 0;
            // With 10 pieces 0 to 9 pass. The check is made on 64 bits, so the cast below cannot
            // cut a large number down to a valid one. A piece listed twice is kept and written
            // twice.
            if (!ParseInt(list.substr(at, comma - at), piece) || piece < 0 || piece >= count) return false;
            pieces.push_back(static_cast<int32_t>(piece));
            at = comma + 1;
        }
    }
    const std::string order = options.Get("--order", "forward");
    uint64_t seed = 0;
    // Parsed for both orders, so a malformed seed is refused even when nothing is shuffled.
    if (!options.GetUnsigned("--seed", seed, 1)) return false;
    if (order == "shuffle") {
        // A given seed repeats the same order with the same standard library; the way std::shuffle
        // uses the generator may differ between libraries.
        std::mt19937_64 random(seed);
        std::shuffle(pieces.begin(), pieces.end(), random);
    } else if (order != "forward") {
        return false;
    }
    return true;
}

// Writes one piece per storage call and stops at the first failure; pieces written before it are
// not undone.
int WritePieces(const Options& options, const Loaded& loaded, DL::TorrentStorage& storage)
{
    std::string bytes;
    std::vector<int32_t> pieces;
    if (!options.Has("--from") || !PieceList(options, loaded.info.pieceCount, pieces)) return Usage("%s", kStorageUsage);
    // The whole payload is held in memory and indexed by torrent offset, so any piece order works
    // without seeking.
    if (!ReadPayload(loaded.info, options.Get("--from"), bytes)) return kUsage;
    // Widened to 64 bits for the product below: piece 20000 of 262144 bytes begins at 5242880000,
    // which does not fit in 32 bits.
    const uint64_t pieceLength = static_cast<uint64_t>(loaded.info.pieceLength);
    uint32_t written = 0;
    for (int32_t piece : pieces) {
        const uint64_t begin = static_cast<uint64_t>(piece) * pieceLength;
        // Shortens the last piece: with 1000 bytes and pieces of 400, piece 2 begins at 800 and
        // gets 200. It relies on begin lying within the payload, as the subtraction is unsigned.
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(pieceLength, bytes.size() - begin));
        if (!storage.Write(begin, bytes.data() + begin, length)) {
            // Here written counts the pieces before the failed one, which need not be its number
            // when the order is shuffled or the list is partial.
            std::printf("written=%u\nfailed_piece=%d\nerror=%u\n", written, piece, storage.GetLastError());
            return kFailed;
        }
        ++written;
    }
    std::printf("written=%u\n", written);
    return kOk;
}

int ReadRange(const Options& options, DL::TorrentStorage& storage)
{
    uint64_t offset = 0, length = 0;
    // Read returns its count as a signed 32-bit number, so a longer request could not be reported.
    // Leaving out --length reads 0 bytes.
    if (!options.GetUnsigned("--offset", offset, 0) || !options.GetUnsigned("--length", length, 0) ||
        length > 0x7FFFFFFF)
        return Usage("%s", kStorageUsage);
    std::string bytes(length, '\0');
    const int32_t got = storage.Read(offset, bytes.data(), static_cast<uint32_t>(length), 0);
    std::printf("bytes=%d\n", got);
    // A negative count means failure; it has already been printed as bytes=, and no hash follows.
    if (got < 0) return kFailed;
    uint8_t digest[20];
    // Hashes the bytes that were read, not the full buffer, so a short read gives the hash of what
    // was there.
    Corvalde::Hash::SHA1::Compute(digest, bytes.data(), static_cast<std::size_t>(got));
    std::printf("sha1=%s\n", LowerHex(digest, 20).c_str());
    if (options.Has("--out") &&
        !WriteFileWhole(options.Get("--out"), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        return BadInput("cannot write %s", options.Get("--out").c_str());
    return kOk;
}

int Storage(const Arguments& args)
{
    if (args.empty()) return Usage("%s", kStorageUsage);
    const std::string command = args[0];
    // Parsing starts after the command word. The commands share one option list, so an option that
    // belongs to another command is accepted and has no effect.
    Options options(args, 1,
                    {"--torrent", "--folder", "--meta-host", "--set", "--from", "--order", "--seed", "--pieces",
                     "--offset", "--length", "--out", "--log"},
                    {"--preallocate", "--background"});
    if (!options.ok() || !options.positional().empty() || !options.Has("--torrent") || !options.Has("--folder"))
        return Usage("%s", kStorageUsage);
    // Set up before loading, so that the log can cover the loading too.
    ApplyLogOption(options);
    // Refused before the storage exists, because initializing it can already change files on disk,
    // for example by cutting off a trailer.
    if (command != "init" && command != "trailer" && command != "write" && command != "read" && command != "complete")
        return Usage("%s", kStorageUsage);
    Loaded loaded;
    if (!Load(options, loaded)) return kFailed;

    // A local object, so each return below runs its destructor, which finishes the work on the
    // trailer.
    DL::TorrentStorage storage;
    // The owner and the optional host have to be known before Initialize, which looks for the
    // trailer.
    storage.SetTrailerOwner(loaded.info.infoHash);
    if (options.Has("--meta-host")) storage.SetMetaHostFile(options.Get("--meta-host"));
    if (!storage.Initialize(loaded.files, options.Has("--preallocate"), options.Has("--background"))) {
        std::fprintf(stderr, "%s: could not initialize storage (error %u)\n", ToolName(), File::GetLastError());
        return kFailed;
    }
    // Printed before the command's own work: for write and complete these figures show the state
    // right after set-up.
    std::printf("total_length=%" PRIu64 "\ntrailer=%u\nhost_size=%" PRIu64 "\nexisting_data=%d\n",
                storage.GetTotalLength(), storage.GetTrailerLength(), HostSize(storage),
                storage.HasExistingData() ? 1 : 0);
    if (command == "trailer") {
        uint64_t size = 0;
        // Without --set the size is 0 and is refused. The upper bound also makes the casts to 32
        // bits below lossless.
        if (!options.GetUnsigned("--set", size, 0) || size < DL::kMetaInfoHashOffset + 20 + DL::kTrailerFooterSize ||
            size > DL::kMaxTrailerSize)
            return Usage("trailer --set N: N from 156 to 64 MiB");
        // Ownership of the block passes to the storage.
        storage.SetTrailer(GenuineBlock(loaded.info, static_cast<uint32_t>(size)), static_cast<uint32_t>(size));
        std::printf("set=%" PRIu64 "\n", size);
        return kOk;
    }
    if (command == "write") return WritePieces(options, loaded, storage);
    if (command == "read") return ReadRange(options, storage);
    if (command == "complete") {
        storage.MakeComplete();
        uint32_t parts = 0;
        // Looks on disk instead of trusting the storage's records: 0 means that no file of the
        // torrent is left under its part name.
        for (const auto& [path, record] : storage.GetFiles())
            if (File::GetPathType((path + DL::kPartSuffix).c_str()) != File::kPathNone) ++parts;
        std::printf("part_files=%u\n", parts);
    }
    // init comes straight here, having done its work in the set-up above.
    return kOk;
}

// --fail CODE:N[:ERR] fails the N-th operation of CODE with ERR (8).
bool FailOption(const char* value)
{
    return ArmNumericFault(value);
}

TOOL_GROUP("storage", "torrent storage: init|trailer|write|read|complete", Storage);
// A global option, so it stands before the command and is missing from the option list in Storage.
TOOL_GLOBAL_OPTION("--fail", true, "CODE:N[:ERR] fail the N-th file operation of CODE with error ERR (default 8)",
                   FailOption);

}  // namespace
}  // namespace Toolframe
