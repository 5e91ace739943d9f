// The meta data trailer at the end of the meta host file, and the stamp of
// the data files.
//
// 1. A trailer ends in an 8-byte footer: "ATEM", then -(block size - 8),
//    both little-endian; the footer belongs to the block.
// 2. A block is cut off its host only when the framing is in bounds
//    (8 < size <= min(file size, 64 MiB)) and the block begins with the meta
//    data magic and the owner's info hash. Anything else is data that
//    happens to end in "ATEM": the file stays exactly as it was.
// 3. CRC and stamp are the wrapper's to check; a block that fails them was
//    still ours and stays cut.
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "MachineFacts.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {

const std::array<uint8_t, kMetaMagicSize> kMetaMagic = {
    'C', 'o', 'r', 'v', 'a', 'l', 'd', 'e', ' ', 'D', 'o', 'w', 'n', 'l', 'o', 'a', 'd', 'e', 'r', ' ',
    'M', 'e', 't', 'a', ' ', 'F', 'i', 'l', 'e', ' ', 'v', '1', '.', '0', 0x0D, 0x1A, 0x01, 0x02, 0x09, 0x00};

namespace {

constexpr uint32_t kModeReadWriteExisting = 0x1003;

uint32_t ReadLittle32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

void PutLittle64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ReadExactAt(File::Handle handle, uint8_t* buffer, uint64_t offset, uint32_t count)
{
    uint32_t got = count;
    return File::ReadAt(handle, buffer, static_cast<int64_t>(offset), got, 0) && got == count;
}

// Writes the whole block at the end of the open file and flushes it.
void WriteAtEnd(File::Handle handle, const uint8_t* block, uint32_t length)
{
    uint64_t size = 0;
    if (!File::GetFileSize(handle, size)) return;
    if (File::WriteAtN(handle, block, static_cast<int64_t>(size), length, 0)) File::Flush(handle);
}

}  // namespace

void TorrentStorage::SetTrailer(std::unique_ptr<uint8_t[]> block, uint32_t length)
{
    trailer_ = length != 0 ? std::move(block) : nullptr;
    trailerLength_ = trailer_ ? length : 0;
}

void TorrentStorage::LoadTrailer(const std::string& path)
{
    SetTrailer(nullptr, 0);
    if (!hasTrailerOwner_) return;
    ClearLockedFlag(path.c_str());
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), kModeReadWriteExisting, handle)) return;
    uint64_t size = 0;
    uint8_t footer[kTrailerFooterSize];
    if (!File::GetFileSize(handle, size) || size < kTrailerFooterSize ||
        !ReadExactAt(handle, footer, size - kTrailerFooterSize, kTrailerFooterSize) ||
        ReadLittle32(footer) != kTrailerMagic) {
        File::Close(handle);
        return;
    }
    const int64_t length = static_cast<int32_t>(ReadLittle32(footer + 4));
    const uint64_t blockSize = static_cast<uint64_t>(kTrailerFooterSize - length);
    const uint64_t headSize = kMetaInfoHashOffset + trailerOwner_.size();
    if (length >= 0 || blockSize < kTrailerFooterSize + headSize || blockSize > size || blockSize > kMaxTrailerSize) {
        File::Close(handle);
        return;
    }
    const uint64_t start = size - blockSize;
    auto block = std::make_unique<uint8_t[]>(static_cast<std::size_t>(blockSize));
    const bool ours = ReadExactAt(handle, block.get(), start, static_cast<uint32_t>(blockSize)) &&
                      std::memcmp(block.get(), kMetaMagic.data(), kMetaMagicSize) == 0 &&
                      std::memcmp(block.get() + kMetaInfoHashOffset, trailerOwner_.data(), trailerOwner_.size()) == 0;
    if (ours && File::SetEndOfFile(handle, static_cast<int64_t>(start), File::kFromBeginning))
        SetTrailer(std::move(block), static_cast<uint32_t>(blockSize));
    File::Close(handle);
}

void TorrentStorage::AppendTrailer()
{
    if (metaHostPath_.empty() || !trailer_) return;
    if (explicitMetaHost_) {
        File::Handle handle = nullptr;
        if (!File::Open(metaHostPath_.c_str(), kModeReadWriteExisting, handle)) return;
        WriteAtEnd(handle, trailer_.get(), trailerLength_);
        File::Close(handle);
        return;
    }
    auto found = files_.find(metaHostPath_);
    if (found == files_.end()) return;
    StorageFileRecord& record = found->second;
    if (record.complete && !ReopenWritable(metaHostPath_, record)) return;
    if (record.handle) WriteAtEnd(record.handle, trailer_.get(), trailerLength_);
}

uint32_t TorrentStorage::ComputeStamp() const
{
    const bool hasHost = !explicitMetaHost_ && !metaHostPath_.empty();
    uint32_t crc = 0;
    for (const auto& [path, record] : files_) {
        if (record.handle == nullptr) continue;
        File::FileInfo info{};
        if (!File::GetFileInfo(record.handle, info)) continue;
        uint8_t bytes[8];
        PutLittle64(bytes, hasHost && path == metaHostPath_ ? info.size : static_cast<uint64_t>(info.times[1]));
        crc = Hash::CRC32(bytes, sizeof bytes, crc);
    }
    return crc;
}

}  // namespace Corvalde::Downloader
