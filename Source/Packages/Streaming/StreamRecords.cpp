// Stream records: one per streamed file, kept for the process in a map
// keyed by the file's normalised name.
//
// 1. A record is made when its file is first opened. Whenever its open
//    count rises from 0 it starts over, every block missing, and is read
//    from the container again, so that a container another process changed
//    meanwhile, or one under another instance name, is never served from
//    an old table.
// 2. Records are never freed before the storage shuts down: handles and
//    requests point at them.
// 3. The last Close leaves no block requested, being downloaded or being
//    written: those states belong to requests that end with the handle.
#include "Corvalde/Sys/Thread.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

void StreamingLayer::ResetRecord(StreamRecord* record, const Manifests::FileItem* item)
{
    record->localPath = item->localPath;
    record->version = item->fileVersion;
    record->flags = item->flags;
    record->fileSize = item->size;
    record->containerLength = 0;
    record->blockSize = kStreamingBlockSize;
    const uint64_t count = (item->size + kStreamingBlockSize - 1) / kStreamingBlockSize;
    record->blocks.assign(count, BlockEntry{});
    for (uint64_t i = 0; i < count; ++i) {
        BlockEntry& block = record->blocks[i];
        block.fileOffset = i * kStreamingBlockSize;
        block.length = uint32_t(std::min<uint64_t>(kStreamingBlockSize, item->size - block.fileOffset));
    }
    record->complete = false;
    record->parsed = false;
    record->closing = false;
}

StreamRecord* StreamingLayer::GetOrCreateRecord(const std::string& name, const Manifests::FileItem* item)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    if (!storageReady_) return nullptr;
    auto found = records_.find(name);
    if (found != records_.end()) return found->second.get();
    if (item == nullptr) return nullptr;
    auto record = std::make_unique<StreamRecord>();
    record->name = name;
    ResetRecord(record.get(), item);
    StreamRecord* made = record.get();
    records_.emplace(name, std::move(record));
    return made;
}

void StreamingLayer::PrepareRecord(StreamRecord* record, const Manifests::FileItem* item)
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    ResetRecord(record, item);
}

StreamRecord* StreamingLayer::FindRecord(const std::string& name) { return GetOrCreateRecord(name, nullptr); }

bool StreamingLayer::FlushRecord(File::Handle handle)
{
    StreamRecord* record = RecordOf(handle);
    if (record == nullptr) return false;
    bool ok = true;
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    for (StorageJob& job : storageQueue_) {
        if (job.kind != 1 || job.handle != handle) continue;
        job.kind = 0;
        ok = StoreBlockLocked(record, handle, job.data.data(), job.fileOffset, job.length) && ok;
        std::vector<uint8_t>().swap(job.data);
    }
    return ok;
}

bool StreamingLayer::CloseRecord(File::Handle handle)
{
    StreamRecord* record = RecordOf(handle);
    if (record == nullptr) return false;
    if ((record->flags & kFlagNoContainer) != 0) return true;
    bool ok = FlushRecord(handle);
    {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        record->closing = true;
    }
    // A download that took a use before the record closed finishes first.
    for (;;) {
        {
            std::lock_guard<Thread::Mutex> guard(storageMutex_);
            if (record->userCount == 0) break;
        }
        Thread::Sleep(1);
    }
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    bool all = true;
    for (BlockEntry& block : record->blocks) {
        if (block.state != kBlockPresent) block.state = kBlockMissing;
        all = all && block.state == kBlockPresent;
    }
    if ((record->flags & kFlagCompleteWhenPresent) != 0 && all) record->complete = true;
    record->parsed = false;
    return ok;
}

}  // namespace Corvalde::Streaming
