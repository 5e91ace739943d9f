// The storage: the record map, the storage queue and the storage thread.
//
// The stores of this system write at once, so the queue stays empty and the
// thread idles; flush, close and reads consult the queue all the same, so
// that a store that is queued one day is served by the same paths.
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

bool StreamingLayer::StartStorage()
{
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    if (storageReady_) return true;
    storageStop_.store(false);
    // The core cuts the name to the system's 15 characters.
    if (!Thread::Create(&StreamingLayer::StorageThreadMain, this, &storageThread_, "Streaming Storage Thread"))
        return false;
    storageReady_ = true;
    return true;
}

uint32_t StreamingLayer::StorageThreadMain(void* parameter)
{
    auto* self = static_cast<StreamingLayer*>(parameter);
    while (!self->storageStop_.load()) {
        {
            std::unique_lock<std::mutex> lock(self->storageEventMutex_);
            self->storageEvent_.wait(lock, [self] { return self->storageSignalled_ || self->storageStop_.load(); });
            self->storageSignalled_ = false;
        }
        while (!self->storageStop_.load()) {
            std::lock_guard<Thread::Mutex> guard(self->storageMutex_);
            if (self->storageQueue_.empty()) break;
            StorageJob& job = self->storageQueue_.front();
            if (job.kind == 1) self->StoreBlockLocked(job.record, job.handle, job.data.data(), job.fileOffset, job.length);
            self->storageQueue_.pop_front();
        }
    }
    return 0;
}

void StreamingLayer::ShutdownStorage()
{
    Thread::ThreadRecord* thread = nullptr;
    {
        std::lock_guard<Thread::Mutex> guard(storageMutex_);
        if (!storageReady_) return;
        storageReady_ = false;
        thread = storageThread_;
        storageThread_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(storageEventMutex_);
        storageStop_.store(true);
        storageSignalled_ = true;
    }
    storageEvent_.notify_all();
    Thread::Join(thread);
    Thread::Release(thread);
    std::lock_guard<Thread::Mutex> guard(storageMutex_);
    storageQueue_.clear();
    // A handle still open (a reader or writer the shutdown overtook) closes
    // through its record later: the records stay until the last is closed.
    if (liveHandles_.empty()) records_.clear();
}

}  // namespace Corvalde::Streaming
