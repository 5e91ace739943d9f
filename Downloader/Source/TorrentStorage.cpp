/*
 * Maps a torrent's single run of bytes onto the files it consists of, and opens, reads, writes and
 * renames those files. Initialize lays the files end to end in ranges_ and keeps one record per
 * path in files_, both under the final name. GetSegments then cuts a torrent range into per-file
 * pieces for Read, Write, ReadString and IsRangeOnDisk. Unfinished data lives under a part name
 * until MakeComplete renames it, while streaming mode works on files that already have their full
 * size. SetStreamingMode and SetMetaHostFile have to come before Initialize, which acts on both.
 */
#include "TorrentStorage.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloaderLog.h"
#include "MachineFacts.h"
#include "Streaming/Streaming.h"

namespace Corvalde::Downloader {

// Only the name on disk carries this suffix. The keys of files_ and the paths in ranges_ stay the
// final names, and record.inPart tells whether to add it when opening.
const std::string kPartSuffix = ".part";

namespace {

// Open modes of the file stack.
constexpr uint32_t kModeReadWriteExisting = 0x1003;
// For files found at full length. The first Write to such a file has to go through ReopenWritable.
constexpr uint32_t kModeReadOnlyExisting = 0x1005;
// Used only after PathType found nothing at the path.
constexpr uint32_t kModeCreateExclusive = 0xC03;
// Reads and writes of the streaming layer's handles that fill data in.
constexpr uint32_t kFillInFlag = 0x80;
// Both pauses apply per file and only in background mode, so that a torrent of many files does not
// keep the disk busy without a break.
constexpr uint32_t kFileSleepMs = 20;
constexpr uint32_t kFlushSleepMs = 50;

// The process's own streaming layer unless a test installs another.
StreamingLayerProbe gStreamingProbe{&Streaming::IsStreamingInitialized, &Streaming::GetStreamingBlockSize};

// The marker counts anywhere in the path, folders included. A hidden entry takes up its length in
// the torrent's offsets but has no file: reads give zeros, writes are skipped and its handle stays
// null.
bool IsHidden(const std::string& path) { return path.find(".hidden_file__") != std::string::npos; }

uint32_t PathType(const std::string& path) { return File::GetPathType(path.c_str()); }

// The size of the file at path; 0 when nothing is there, and a size no
// entry has when a folder is there, so that Prepare reports it.
uint64_t FoundSize(const std::string& path)
{
    File::FileInfo info{};
    if (!File::GetFileInfoByPath(path.c_str(), info) || info.type == File::kPathNone) return 0;
    if (info.type == File::kPathDirectory) return UINT64_MAX;
    return info.size;
}

}  // namespace

// Returns the previous probe so that a test can put it back. A probe with a null member makes
// SetStreamingMode leave the mode as it is.
StreamingLayerProbe SetStreamingLayerProbe(const StreamingLayerProbe& probe)
{
    StreamingLayerProbe previous = gStreamingProbe;
    gStreamingProbe = probe;
    return previous;
}

TorrentStorage::TorrentStorage() = default;

TorrentStorage::~TorrentStorage()
{
    // The trailer is appended first, while trailer_ and the open file handles still exist.
    AppendTrailer();
    trailer_.reset();
    trailerLength_ = 0;
    CloseAll();
}

void TorrentStorage::SetMetaHostFile(const std::string& path)
{
    // Makes OpenRecord load the trailer from this path even when the data is no longer in a part
    // file. In streaming mode a trailer is loaded only if this was called.
    explicitMetaHost_ = true;
    metaHostPath_ = path;
}

void TorrentStorage::SetTrailerOwner(const std::array<uint8_t, 20>& infoHash)
{
    trailerOwner_ = infoHash;
    hasTrailerOwner_ = true;
}

bool TorrentStorage::SetStreamingMode(int64_t alignmentLength, int64_t pieceLength)
{
    const StreamingLayerProbe probe = gStreamingProbe;
    if (probe.isInitialized == nullptr || probe.blockSize == nullptr || !probe.isInitialized()) return streaming_;
    const int64_t block = probe.blockSize();
    // Pieces must consist of whole layer blocks, and the torrent's alignment must equal the block.
    // With block and alignment 65536, a piece of 262144 is four blocks and turns the mode on,
    // while one of 32768 does not. Testing block > 0 first keeps the remainder from dividing by
    // zero. A mismatch never turns the mode off again.
    if (block > 0 && block == alignmentLength && pieceLength >= block && pieceLength % block == 0) streaming_ = true;
    return streaming_;
}

void TorrentStorage::PauseInBackground(uint32_t milliseconds) const
{
    if (background_) Thread::Sleep(milliseconds);
}

void TorrentStorage::Log(const std::string& text) const
{
    DownloaderLog log;
    log.Open(nullptr, "storageinitlog.log");
    log.Write(text);
}

// Call once per object: both paths append to ranges_ from offset 0 without clearing it, and a
// second run would break the ascending order that GetSegments searches.
bool TorrentStorage::Initialize(const std::vector<MetaInfo::FileEntry>& files, bool preallocate, bool background)
{
    if (streaming_) return InitializeStreaming(files);
    background_ = background;
    return InitializeNormal(files, preallocate);
}

bool TorrentStorage::InitializeStreaming(const std::vector<MetaInfo::FileEntry>& files)
{
    uint64_t total = 0;
    // Checks every file before opening one, so a missing file or a wrong size fails while no
    // handle is held yet.
    for (const MetaInfo::FileEntry& entry : files) {
        if (!IsHidden(entry.path)) {
            File::FileInfo info{};
            if (!File::GetFileInfoByPath(entry.path.c_str(), info) || info.type != File::kPathFile ||
                info.size != static_cast<uint64_t>(entry.length)) {
                Log("Failed, could not open streaming file:" + entry.path);
                return false;
            }
        }
        // Empty files get no range, which keeps the begins strictly ascending. Lengths 10, 0 and
        // 20 give [0,10) and [10,30).
        if (entry.length > 0) {
            ranges_.push_back({total, total + static_cast<uint64_t>(entry.length), entry.path});
            total += static_cast<uint64_t>(entry.length);
        }
    }
    for (const StorageRange& range : ranges_) rangeBegins_.push_back(range.begin);
    totalLength_ = total;
    for (const MetaInfo::FileEntry& entry : files) {
        StorageFileRecord& record = files_[entry.path];
        // The full length counts as present from the start, so IsRangeOnDisk accepts any range
        // inside the torrent in this mode.
        record.size = static_cast<uint64_t>(entry.length);
        if (!IsHidden(entry.path) && !File::Open(entry.path.c_str(), kModeReadWriteExisting, record.handle)) {
            record.handle = nullptr;
            Log("Failed, could not open streaming file:" + entry.path);
            return false;
        }
    }
    if (!metaHostPath_.empty()) LoadTrailer(metaHostPath_);
    return true;
}

// Clears the final name when what lies there does not have the expected length. The file becomes
// the part file if there is none yet; otherwise the existing part file wins and the other is
// deleted. Afterwards a file under its final name is one of full length, which OpenRecord relies
// on.
bool TorrentStorage::Prepare(const std::string& path, const std::string& partPath)
{
    const uint32_t pathType = PathType(path);
    const uint32_t partType = PathType(partPath);
    if (pathType == File::kPathDirectory || partType == File::kPathDirectory) {
        Log("There is a directory where a file was expected: " + (pathType == File::kPathDirectory ? path : partPath));
        return false;
    }
    if (pathType == File::kPathNone) return true;
    if (partType == File::kPathNone) {
        if (File::Move(path.c_str(), partPath.c_str())) return true;
        Log("Error, could not rename: " + path);
        return false;
    }
    if (File::Delete(path.c_str())) return true;
    Log("Error, could not delete: " + path);
    return false;
}

bool TorrentStorage::InitializeNormal(const std::vector<MetaInfo::FileEntry>& files, bool preallocate)
{
    uint64_t total = 0;
    for (const MetaInfo::FileEntry& entry : files) {
        PauseInBackground(kFileSleepMs);
        const std::string partPath = entry.path + kPartSuffix;
        const bool hidden = IsHidden(entry.path);
        const uint64_t length = static_cast<uint64_t>(entry.length);
        // A hidden entry passes as already right, so Prepare never looks for it on disk.
        const uint64_t found = hidden ? length : FoundSize(entry.path);
        if (found == length) {
            // A leftover ".part" beside the finished file.
            if (!hidden && PathType(partPath) == File::kPathFile) File::Delete(partPath.c_str());
        } else if (!Prepare(entry.path, partPath)) {
            return false;
        }
        char folder[512];
        if (!File::SplitPath(entry.path.c_str(), folder, sizeof folder, nullptr, 0)) {
            Log("Failed, could not create directory:" + entry.path);
            return false;
        }
        // The folder is empty for a path without one, and then there is nothing to create.
        if (folder[0] != '\0' && PathType(folder) != File::kPathDirectory &&
            !File::CreateDirectoryEx(folder, true, false)) {
            Log(std::string("Failed, could not create directory:") + folder);
            return false;
        }
        if (length > 0) {
            ranges_.push_back({total, total + length, entry.path});
            // An empty file is finished as soon as it exists, so it is made under its final name
            // and never gets a part file.
            total += length;
        } else if (!hidden && PathType(entry.path) == File::kPathNone &&
                   !File::CreateEmpty(entry.path.c_str(), kModeCreateExclusive)) {
            Log("Failed, could not create file:" + entry.path);
            return false;
        }
    }
    for (const StorageRange& range : ranges_) rangeBegins_.push_back(range.begin);
    totalLength_ = total;

    // The host is the first file that holds data: an empty file lives under
    // its final name, where a trailer would never be looked for, and a hidden
    // one has no file to carry it.
    bool hostChosen = false;
    // A second pass, so that no data file is opened until all names and folders are settled.
    for (const MetaInfo::FileEntry& entry : files) {
        const bool host = !hostChosen && entry.length > 0 && !IsHidden(entry.path);
        hostChosen = hostChosen || host;
        if (!OpenRecord(entry, host, preallocate)) return false;
    }
    return true;
}

bool TorrentStorage::OpenRecord(const MetaInfo::FileEntry& entry, bool host, bool preallocate)
{
    StorageFileRecord& record = files_[entry.path];
    const bool hidden = IsHidden(entry.path);
    const uint64_t length = static_cast<uint64_t>(entry.length);
    record.inPart = false;
    std::string dataPath = entry.path;
    // The first pass left only files of full length under their final names, so a missing one
    // means the data is, or will be, in the part file.
    if (!hidden && PathType(entry.path) == File::kPathNone) {
        dataPath += kPartSuffix;
        record.inPart = true;
    }
    if (host) {
        // Runs before the data file is opened below, because an oversized file is then cut to its
        // length and a trailer behind the data would go with it.
        if (metaHostPath_.empty()) metaHostPath_ = entry.path;
        // An explicit host carries the trailer whatever state the data is in.
        if (explicitMetaHost_)
            LoadTrailer(metaHostPath_);
        else if (record.inPart)
            LoadTrailer(dataPath);
    }
    // Needs record.handle open for writing. Answers true at once when no preallocation was asked
    // for.
    auto preallocated = [&]() {
        if (!preallocate || File::SetEndOfFile(record.handle, entry.length, File::kFromBeginning)) return true;
        Log("Failed, could not make the preallocated file:" + dataPath);
        return false;
    };

    if (hidden) {
        PauseInBackground(kFileSleepMs);
        record.complete = true;
        record.size = length;
    } else if (PathType(dataPath) == File::kPathNone) {
        if (!File::Open(dataPath.c_str(), kModeCreateExclusive, record.handle)) {
            record.handle = nullptr;
            Log("Failed, could not open new file:" + dataPath);
            return false;
        }
        if (!preallocated()) return false;
        record.complete = false;
        record.size = 0;
    } else {
        PauseInBackground(kFileSleepMs);
        const uint64_t found = FoundSize(dataPath);
        // Judged by size alone: complete here selects read-only opening and does not mean that the
        // contents were checked. A part file of full length gets here too and keeps inPart set.
        if (found == length) {
            if (!File::Open(dataPath.c_str(), kModeReadOnlyExisting, record.handle)) {
                record.handle = nullptr;
                Log("Failed, could not open completed file:" + entry.path);
                return false;
            }
            record.complete = true;
            // An empty file holds no data (pass one may just have made it).
            if (length > 0) existingData_ = true;
            record.size = found;
        } else {
            ClearLockedFlag(dataPath.c_str());
            if (!File::Open(dataPath.c_str(), kModeReadWriteExisting, record.handle)) {
                record.handle = nullptr;
                Log("Failed, could not open existing file:" + dataPath);
                return false;
            }
            record.complete = false;
            record.size = found;
            if (found > length) {
                // Only what lies beyond the file's length goes (a trailer that
                // was not ours, or stray bytes): the data before it is hashed
                // like any other leftover and must not be lost with it.
                if (!File::SetEndOfFile(record.handle, static_cast<int64_t>(length), File::kFromBeginning)) {
                    Log("Failed, could not cut existing oversized file:" + dataPath);
                    return false;
                }
                record.size = length;
            }
            if (!preallocated()) return false;
            existingData_ = true;
        }
    }
    // A preallocated file counts with its whole length, so IsRangeOnDisk also accepts parts that
    // no data was written to yet.
    if (preallocate) record.size = length;
    return true;
}

std::vector<StorageSegment> TorrentStorage::GetSegments(uint64_t offset, uint64_t length) const
{
    std::vector<StorageSegment> segments;
    // All or nothing: a range that leaves the torrent gives no segments. Subtracting instead of
    // adding offset and length avoids overflow.
    if (length == 0 || offset >= totalLength_ || length > totalLength_ - offset) return segments;
    const uint64_t end = offset + length;
    // Finds the first range that begins after offset; the one before it holds offset. With ranges
    // [0,10) and [10,30), offset 5 and length 10 give bytes 5 to 10 of the first file and 0 to 5
    // of the second.
    const auto after = std::upper_bound(rangeBegins_.begin(), rangeBegins_.end(), offset);
    for (std::size_t k = static_cast<std::size_t>(after - rangeBegins_.begin()) - 1;
         k < ranges_.size() && ranges_[k].begin < end; ++k) {
        const StorageRange& range = ranges_[k];
        segments.push_back({std::max(offset, range.begin) - range.begin, std::min(end, range.end) - range.begin,
                            range.path});
    }
    return segments;
}

// layerBit belongs to one Read, Write or ReadString call. Once a segment's handle has layer state,
// the later segments of that call get the fill-in flag too.
uint32_t TorrentStorage::FlagsFor(File::Handle handle, uint32_t flags, bool& layerBit) const
{
    if (streaming_ && File::HasLayerState(handle)) layerBit = true;
    return layerBit ? flags | kFillInFlag : flags;
}

bool TorrentStorage::ReopenWritable(const std::string& path, StorageFileRecord& record)
{
    // The read-only handle is closed before the same file is opened again. On failure the handle
    // stays null, which makes the next Write try once more.
    if (record.handle) File::Close(record.handle);
    record.handle = nullptr;
    const std::string openPath = record.inPart ? path + kPartSuffix : path;
    ClearLockedFlag(openPath.c_str());
    if (!File::Open(openPath.c_str(), kModeReadWriteExisting, record.handle)) {
        record.handle = nullptr;
        return false;
    }
    record.complete = false;
    return true;
}

bool TorrentStorage::Write(uint64_t offset, const void* data, uint32_t length)
{
    if (length == 0) return true;
    const std::vector<StorageSegment> segments = GetSegments(offset, length);
    if (segments.empty()) {
        // No file call has failed here that could supply an error code.
        lastError_ = 8;
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    bool layerBit = false;
    // Segments are written in order, and those before a failing one stay written. done also
    // advances over hidden segments, to keep the source bytes in step with the torrent offset.
    for (const StorageSegment& segment : segments) {
        const uint64_t size = segment.fileEnd - segment.fileBegin;
        StorageFileRecord& record = files_[segment.path];
        if (IsHidden(segment.path)) {
            done += size;
            continue;
        }
        // A finished file is open read-only; one whose reopen failed has no handle.
        if ((record.complete || record.handle == nullptr) && !ReopenWritable(segment.path, record)) {
            lastError_ = File::GetLastError();
            return false;
        }
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length - done, size));
        const uint32_t flags = FlagsFor(record.handle, 0, layerBit);
        if (!File::WriteAt(record.handle, bytes + done, static_cast<int64_t>(segment.fileBegin), count, flags)) {
            lastError_ = File::GetLastError();
            return false;
        }
        done += size;
    }
    return true;
}

int32_t TorrentStorage::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t readFlags)
{
    if (length == 0) return 0;
    const std::vector<StorageSegment> segments = GetSegments(offset, length);
    if (segments.empty()) return -1;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    bool layerBit = false;
    for (const StorageSegment& segment : segments) {
        const uint32_t size = static_cast<uint32_t>(segment.fileEnd - segment.fileBegin);
        const StorageFileRecord& record = files_[segment.path];
        if (IsHidden(segment.path)) {
            std::memset(bytes + done, 0, size);
        } else {
            if (record.handle == nullptr) return -1;
            uint32_t count = size;
            const uint32_t flags = FlagsFor(record.handle, readFlags, layerBit);
            // A short segment would leave a gap; the caller treats the range as unreadable.
            if (!File::ReadAt(record.handle, bytes + done, static_cast<int64_t>(segment.fileBegin), count, flags) ||
                count != size)
                return -1;
        }
        done += size;
    }
    return static_cast<int32_t>(done);
}

// Unlike Read, never reports failure: the result has the requested length, with zeros for hidden
// files, missing handles, failed reads or a range outside the torrent.
std::string TorrentStorage::ReadString(uint64_t offset, uint32_t length, uint32_t readFlags)
{
    std::string result(length, '\0');
    uint64_t place = 0;
    bool layerBit = false;
    for (const StorageSegment& segment : GetSegments(offset, length)) {
        const uint32_t size = static_cast<uint32_t>(segment.fileEnd - segment.fileBegin);
        const StorageFileRecord& record = files_[segment.path];
        if (record.handle != nullptr && !IsHidden(segment.path)) {
            uint32_t count = size;
            const uint32_t flags = FlagsFor(record.handle, readFlags, layerBit);
            if (!File::ReadAt(record.handle, result.data() + place, static_cast<int64_t>(segment.fileBegin), count,
                              flags))
                std::memset(result.data() + place, 0, size);
        }
        place += size;
    }
    return result;
}

// Compares the sizes recorded by Initialize, which Write does not change. A recorded size of 100
// covers a segment ending at 100 but not one ending at 120. An empty range counts as present up to
// and including the torrent's end.
bool TorrentStorage::IsRangeOnDisk(uint64_t offset, uint64_t length) const
{
    const std::vector<StorageSegment> segments = GetSegments(offset, length);
    if (segments.empty()) return length == 0 && offset <= totalLength_;
    for (const StorageSegment& segment : segments) {
        auto found = files_.find(segment.path);
        if (found == files_.end() || found->second.size < segment.fileEnd) return false;
    }
    return true;
}

bool TorrentStorage::FindFileOffset(File::Handle handle, uint64_t fileOffset, uint64_t& torrentOffset) const
{
    if (handle == nullptr) return false;
    for (const auto& [path, record] : files_) {
        if (record.handle != handle) continue;
        for (const StorageRange& range : ranges_)
            if (range.path == path) {
                // A file that begins at 4096 turns file offset 100 into 4196. fileOffset is added
                // as given, without a comparison with the file's length. An empty file has no
                // range and gives false.
                torrentOffset = range.begin + fileOffset;
                return true;
            }
        return false;
    }
    return false;
}

void TorrentStorage::FlushAll()
{
    if (streaming_) return;
    for (auto& [path, record] : files_) {
        if (record.handle == nullptr) continue;
        PauseInBackground(kFlushSleepMs);
        File::Flush(record.handle);
    }
}

void TorrentStorage::CloseAll()
{
    for (auto& [path, record] : files_) {
        if (record.handle) File::Close(record.handle);
        record.handle = nullptr;
    }
}

void TorrentStorage::MakeComplete()
{
    if (streaming_) return;
    // The handles go first, since an open file may refuse to be renamed. All renames are then done
    // before the first file is reopened.
    CloseAll();
    for (auto& [path, record] : files_) {
        const std::string partPath = path + kPartSuffix;
        // A later write must open the file where its data now is.
        if (PathType(partPath) != File::kPathNone && File::Move(partPath.c_str(), path.c_str())) record.inPart = false;
    }
    for (auto& [path, record] : files_) {
        PauseInBackground(kFileSleepMs);
        record.complete = true;
        // A file that cannot be opened keeps a null handle: Read then answers -1, and Write tries
        // ReopenWritable.
        if (!IsHidden(path) && !File::Open(path.c_str(), kModeReadOnlyExisting, record.handle)) record.handle = nullptr;
    }
}

}  // namespace Corvalde::Downloader
