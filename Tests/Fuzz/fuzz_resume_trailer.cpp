// A trailer from the end of a data file: the meta data load takes places,
// holes and have from it or refuses it, for a fixed download of 64 pieces
// (16 KiB, the last one short) whose files are hidden ones, so that nothing
// is read from or written to disk. The input's info hash and stamp are
// replaced by the download's own: seeds come from real downloads, and the
// fuzzer is to reach the counts and blocks behind those two comparisons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "DownloaderLog.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

using namespace Corvalde::Downloader;

namespace {

constexpr uint32_t kPieceLength = 16384;
constexpr uint32_t kPieceCount = 64;
constexpr int64_t kTotal = int64_t(kPieceLength) * (kPieceCount - 1) + 15808;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = DownloaderLogConfig::Get().SetEnabled(false);
    static const std::vector<MetaInfo::FileEntry> files = {
        {(std::filesystem::temp_directory_path() / "fuzz_resume_trailer.hidden_file__").string(), kTotal}};
    static const std::vector<uint8_t> hashes(kPieceCount * 20, 0);
    (void)quiet;
    if (size + kTrailerFooterSize > kMaxTrailerSize) return 0;

    TorrentStorage storage;
    if (!storage.Initialize(files, false, false)) std::abort();
    Testing::RecordingWrapperHost host;
    host.infoHash = {1, 2, 3};
    const uint32_t length = static_cast<uint32_t>(size + kTrailerFooterSize);
    auto block = std::make_unique<uint8_t[]>(length);
    if (size != 0) std::memcpy(block.get(), data, size);
    if (size >= kMetaInfoHashOffset + 20) std::memcpy(block.get() + kMetaInfoHashOffset, host.infoHash.data(), 20);
    const uint32_t stamp = storage.ComputeStamp();
    if (size >= 156) std::memcpy(block.get() + 152, &stamp, 4);
    const uint32_t footer[2] = {kTrailerMagic, static_cast<uint32_t>(-static_cast<int32_t>(size))};
    std::memcpy(block.get() + size, footer, sizeof footer);
    storage.SetTrailer(std::move(block), length);

    StorageWrapper wrapper;
    wrapper.Initialize(&host, &storage, kPieceLength, hashes.data(), kPieceCount, kPieceLength, 0, true, nullptr, false,
                       true, nullptr);
    // A refusal applies nothing; the check after it finds no data on disk.
    if (!wrapper.MetaDataLoaded()) {
        if (wrapper.HasAnything()) std::abort();
        return 0;
    }
    // What was applied is consistent: every had piece has a place, no place is used twice or also a hole.
    std::vector<uint8_t> used(kPieceCount, 0);
    for (const auto& [piece, place] : wrapper.GetPlaces()) {
        if (piece >= kPieceCount || place >= kPieceCount || used[place]++) std::abort();
    }
    for (uint32_t hole : wrapper.GetHoles())
        if (hole >= kPieceCount || used[hole]++) std::abort();
    for (uint32_t i = 0; i < kPieceCount; ++i)
        if (wrapper.HavePiece(i) && wrapper.GetPlaces().count(i) == 0) std::abort();
    return 0;
}
