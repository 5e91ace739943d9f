// The byte space of one torrent (its files end to end, in metainfo order)
// mapped onto files on disk.
//
// 1. An unfinished file lives as its path plus ".part" and is renamed when
//    the whole download is complete; a path holding ".hidden_file__" takes
//    its place in the byte space but never exists on disk (its bytes are
//    dropped on write and read as zeros).
// 2. Reads and writes cross file boundaries at 64-bit offsets; a range
//    beyond the byte space gives no segments and fails.
// 3. The downloader's meta data travels as a trailer at the end of one host
//    file between runs (the first file that holds data, unless one is named):
//    cut off at Initialize (only a block whose framing, magic and info hash
//    are right), appended again at destruction.
// 4. In streaming mode the storage creates nothing: the files are the
//    streaming layer's, and reads and writes to handles with layer state
//    carry the fill-in bit 0x80.
// 5. Background mode sleeps between file operations to stay light on the
//    disk; outside it the storage never sleeps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "MetaInfo.h"

namespace Corvalde::Downloader {

struct StorageRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string path;
};

struct StorageFileRecord {
    File::Handle handle = nullptr;
    bool inPart = false;    // the data lives in path + ".part"
    bool complete = false;  // open read-only as a finished file
    uint64_t size = 0;      // found on disk at Initialize, or the full length when preallocated
};

struct StorageSegment {
    uint64_t fileBegin = 0;
    uint64_t fileEnd = 0;
    std::string path;
};

// The suffix of an unfinished file.
extern const std::string kPartSuffix;

// The first bytes of a genuine meta data block: its 40-byte magic text, and
// the torrent's info hash at kMetaInfoHashOffset.
constexpr std::size_t kMetaMagicSize = 40;
extern const std::array<uint8_t, kMetaMagicSize> kMetaMagic;
constexpr std::size_t kMetaInfoHashOffset = 128;
// Footer of a trailer: "ATEM" in file order, then -(block size - 8).
constexpr uint32_t kTrailerMagic = 0x4D455441u;
constexpr uint32_t kTrailerFooterSize = 8;
constexpr uint64_t kMaxTrailerSize = uint64_t(64) << 20;

// What the storage asks of the streaming layer: by default the process's
// own layer, off until that layer is initialised.
struct StreamingLayerProbe {
    bool (*isInitialized)() = nullptr;
    uint32_t (*blockSize)() = nullptr;
};
// Installs probe and returns the previous one.
StreamingLayerProbe SetStreamingLayerProbe(const StreamingLayerProbe& probe);

class TorrentStorage {
public:
    TorrentStorage();
    ~TorrentStorage();
    TorrentStorage(const TorrentStorage&) = delete;
    TorrentStorage& operator=(const TorrentStorage&) = delete;

    void SetBackground(bool background) { background_ = background; }
    void SetMetaHostFile(const std::string& path);
    // The info hash a trailer must carry to be taken off its host file.
    void SetTrailerOwner(const std::array<uint8_t, 20>& infoHash);
    bool SetStreamingMode(int64_t alignmentLength, int64_t pieceLength);

    bool IsStreaming() const { return streaming_; }
    uint64_t GetTotalLength() const { return totalLength_; }
    uint32_t GetLastError() const { return lastError_; }
    bool HasExistingData() const { return existingData_; }

    // files: paths already joined to the download folder.
    bool Initialize(const std::vector<MetaInfo::FileEntry>& files, bool preallocate, bool background);

    // Bytes placed, or -1 when a file read failed or came back short.
    int32_t Read(uint64_t offset, void* buffer, uint32_t length, uint32_t readFlags);
    // Exactly length bytes; what cannot be read stays zero.
    std::string ReadString(uint64_t offset, uint32_t length, uint32_t readFlags);
    bool Write(uint64_t offset, const void* data, uint32_t length);
    bool IsRangeOnDisk(uint64_t offset, uint64_t length) const;
    // Empty when the range ends beyond the byte space.
    std::vector<StorageSegment> GetSegments(uint64_t offset, uint64_t length) const;
    bool FindFileOffset(File::Handle handle, uint64_t fileOffset, uint64_t& torrentOffset) const;

    void FlushAll();
    void CloseAll();
    void MakeComplete();

    // Takes the block (none with length 0).
    void SetTrailer(std::unique_ptr<uint8_t[]> block, uint32_t length);
    const uint8_t* GetTrailer() const { return trailer_.get(); }
    uint32_t GetTrailerLength() const { return trailerLength_; }
    uint32_t ComputeStamp() const;

    const std::vector<StorageRange>& GetRanges() const { return ranges_; }
    const std::map<std::string, StorageFileRecord>& GetFiles() const { return files_; }
    const std::string& GetMetaHostPath() const { return metaHostPath_; }

private:
    bool InitializeStreaming(const std::vector<MetaInfo::FileEntry>& files);
    bool InitializeNormal(const std::vector<MetaInfo::FileEntry>& files, bool preallocate);
    bool OpenRecord(const MetaInfo::FileEntry& entry, bool host, bool preallocate);
    bool Prepare(const std::string& path, const std::string& partPath);
    bool ReopenWritable(const std::string& path, StorageFileRecord& record);
    uint32_t FlagsFor(File::Handle handle, uint32_t flags, bool& layerBit) const;
    void PauseInBackground(uint32_t milliseconds) const;
    void Log(const std::string& text) const;

    // Trailer handling (StorageTrailer.cpp).
    void LoadTrailer(const std::string& path);
    void AppendTrailer();

    uint64_t totalLength_ = 0;
    bool background_ = false;
    std::vector<StorageRange> ranges_;
    std::vector<uint64_t> rangeBegins_;
    std::map<std::string, StorageFileRecord> files_;
    std::unique_ptr<uint8_t[]> trailer_;
    uint32_t trailerLength_ = 0;
    std::string metaHostPath_;
    uint32_t lastError_ = 0;
    bool streaming_ = false;
    bool explicitMetaHost_ = false;
    bool existingData_ = false;
    bool hasTrailerOwner_ = false;
    std::array<uint8_t, 20> trailerOwner_{};
};

}  // namespace Corvalde::Downloader
