// Download a range: fetch a request's blocks and store them.
//
// 1. The download takes a use of the record behind the handle, found among
//    the open handles (a closed handle is never touched); a closing record
//    refuses it, and the last Close waits until every use is released.
// 2. Blocks that are missing or requested are set being downloaded; after
//    a failure only those blocks go back to the state they had. Blocks
//    stored meanwhile by another source stay as they are.
// 3. The fetch is passed in: the background threads fetch by the URL's
//    scheme, the tests copy from a reference file.
#include <vector>

#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

void StreamingLayer::AddLiveHandle(File::Handle handle, StreamRecord* record)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    liveHandles_[handle] = record;
}

void StreamingLayer::RemoveLiveHandle(File::Handle handle)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    liveHandles_.erase(handle);
}

StreamRecord* StreamingLayer::TakeUse(File::Handle handle)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    const auto found = liveHandles_.find(handle);
    if (found == liveHandles_.end() || found->second->closing) return nullptr;
    ++found->second->userCount;
    return found->second;
}

void StreamingLayer::ReleaseUse(StreamRecord* record)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    --record->userCount;
}

bool StreamingLayer::DownloadRange(File::StackLayer* lower, File::Handle handle, const RangeEntry& entry,
                                   const Fetch& fetch, const std::atomic<bool>* stop)
{
    // The record's own layer beneath writes the blocks; a local fetch reads
    // through the one given.
    StreamRecord* record = TakeUse(handle);
    if (record == nullptr) return false;
    struct Marked {
        uint64_t index;
        uint32_t before;
    };
    std::vector<Marked> marked;
    {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        for (const RangeEntry& piece : CutRange(record, entry.blockOffset, entry.blockLength, false)) {
            if (piece.kind < kRangeMissing) continue;
            const uint64_t index = piece.blockOffset / kStreamingBlockSize;
            marked.push_back({index, piece.kind == kRangeRequested ? uint32_t(kBlockRequested) : uint32_t(kBlockMissing)});
            record->blocks[index].state = kBlockDownloading;
        }
    }
    if (marked.empty()) {
        ReleaseUse(record);
        return true;
    }
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(entry.blockLength);
    const std::string& name = record->localPath;
    FetchRequest request{};
    request.url = manifests_.GetFileURL(name);
    request.transport = manifests_.FindFileTransport(name);
    request.retryCount = manifests_.GetServerRetryCount(request.url, name);
    request.buffer = buffer.data();
    request.fileSize = record->fileSize;
    request.offset = entry.blockOffset;
    request.length = entry.blockLength;
    request.lower = lower != nullptr ? lower : Lower();
    request.baseDirectory = manifests_.BaseDirectory();
    request.stop = stop;
    const bool fetched = fetch && fetch(request);
    bool ok = fetched;
    if (fetched) {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        for (uint64_t at = 0; at < entry.blockLength; at += kStreamingBlockSize) {
            const uint32_t piece = uint32_t(std::min<uint64_t>(kStreamingBlockSize, entry.blockLength - at));
            ok = StoreBlockLocked(record, handle, buffer.data() + at, entry.blockOffset + at, piece) && ok;
        }
    } else if (!request.url.empty()) {
        manifests_.DeactivateServer(request.url, name);
    }
    if (!ok) {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        for (const Marked& block : marked)
            if (record->blocks[block.index].state == kBlockDownloading) record->blocks[block.index].state = block.before;
    }
    if (ok)
        if (DataNotice notice = dataNotice_.load()) notice(handle, entry.blockOffset, entry.blockLength);
    ReleaseUse(record);
    return ok;
}

}  // namespace Corvalde::Streaming
