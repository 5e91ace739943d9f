#include "StreamingBridge.h"

namespace Corvalde::Downloader {

namespace {

constexpr uint32_t kRunningState = 3;
constexpr uint32_t kRunWaitMs = 500;
constexpr uint32_t kServeWaitMs = 100;
constexpr uint32_t kBusyRate = 5000;

bool StartThread(Thread::Entry entry, void* parameter, Thread::ThreadRecord** handle)
{
    return Thread::Create(entry, parameter, handle);
}

std::atomic<ProcessStreamingBridge::Registrar> g_registrar{&Streaming::RegisterStreamingCallbacks};
std::atomic<ProcessStreamingBridge::ThreadStarter> g_threadStarter{&StartThread};

// Serialises Stop: a second caller (the downloader's shutdown and the
// session's own tear-down may meet) waits until the worker has ended.
std::mutex g_stopLock;

}  // namespace

ProcessStreamingBridge& ProcessStreamingBridge::Get()
{
    // Never destroyed: the streaming layer's threads may call a notice
    // while static objects are torn down at exit.
    static ProcessStreamingBridge* const bridge = new ProcessStreamingBridge();
    return *bridge;
}

ProcessStreamingBridge::ProcessStreamingBridge() = default;

ProcessStreamingBridge::Registrar ProcessStreamingBridge::SetRegistrarForTesting(Registrar registrar)
{
    return g_registrar.exchange(registrar != nullptr ? registrar : &Streaming::RegisterStreamingCallbacks);
}

ProcessStreamingBridge::ThreadStarter ProcessStreamingBridge::SetThreadStarterForTesting(ThreadStarter starter)
{
    return g_threadStarter.exchange(starter != nullptr ? starter : &StartThread);
}

bool ProcessStreamingBridge::IsStarted() const
{
    return started_.load(std::memory_order_relaxed) != 0;
}

bool ProcessStreamingBridge::Start(BitTorrentSession& session)
{
    return StartFor(session);
}

void ProcessStreamingBridge::Stop(BitTorrentSession& session)
{
    StopFor(session);
}

bool ProcessStreamingBridge::StartFor(StreamingBridgeHost& host)
{
    std::lock_guard guard(lock_);
    if (started_.load(std::memory_order_relaxed) != 0) return false;
    started_.store(1, std::memory_order_relaxed);
    // The events live while a download uses the bridge, so that a process
    // that never streams, or stopped its download, leaves no semaphore.
    wakeEvent_.Create();
    finishedEvent_.Create();
    {
        std::lock_guard queue(queueLock_);
        requests_.clear();
        stored_.clear();
        prioritiesDirty_ = false;
        host_ = &host;
        // Started is clear only after the previous worker has ended, so the
        // flag it obeyed may go now.
        stopping_.store(0, std::memory_order_relaxed);
    }
    lastPiece_[0] = lastPiece_[1] = -1;
    busy_.store(0, std::memory_order_relaxed);
    if (!g_threadStarter.load()(&WorkerThread, this, &worker_)) {
        // No worker exists to signal finishedEvent: the bridge goes back
        // to idle, and Stop has nothing to wait for.
        {
            std::lock_guard queue(queueLock_);
            host_ = nullptr;
            wakeEvent_.Destroy();
        }
        finishedEvent_.Destroy();
        worker_ = nullptr;
        started_.store(0, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void ProcessStreamingBridge::StopFor(StreamingBridgeHost& host)
{
    std::lock_guard stopGuard(g_stopLock);
    {
        std::lock_guard guard(lock_);
        if (started_.load(std::memory_order_relaxed) == 0 || host_ != &host) return;
        {
            std::lock_guard queue(queueLock_);
            stopping_.store(1, std::memory_order_relaxed);
            wakeEvent_.Signal();
        }
        // Under the bridge lock, so that a worker that has not registered
        // yet sees stopping and never registers after this.
        g_registrar.load()(nullptr, nullptr, nullptr);
    }
    // Without the bridge lock: the worker takes it for the merge.
    finishedEvent_.Wait();
    Thread::Join(worker_);
    Thread::Release(worker_);
    worker_ = nullptr;
    std::lock_guard guard(lock_);
    {
        std::lock_guard queue(queueLock_);
        requests_.clear();
        stored_.clear();
        prioritiesDirty_ = false;
        host_ = nullptr;
        wakeEvent_.Destroy();
    }
    finishedEvent_.Destroy();
    busy_.store(0, std::memory_order_relaxed);
    started_.store(0, std::memory_order_relaxed);
}

void ProcessStreamingBridge::StopAny()
{
    StreamingBridgeHost* host = nullptr;
    {
        std::lock_guard guard(lock_);
        host = host_;
    }
    if (host != nullptr) StopFor(*host);
}

std::size_t ProcessStreamingBridge::GetQueuedCountForTesting()
{
    std::lock_guard queue(queueLock_);
    return requests_.size() + stored_.size();
}

void ProcessStreamingBridge::OnRangeStreamed(File::Handle handle, uint64_t offset, uint32_t length)
{
    Get().Append(kStreamingRangeStored, handle, offset, length);
}

void ProcessStreamingBridge::OnRangeRequested(File::Handle handle, uint64_t offset, uint32_t length)
{
    Get().Append(kStreamingRangeRequested, handle, offset, length);
}

bool ProcessStreamingBridge::IsPeerSourceBusy()
{
    const ProcessStreamingBridge& bridge = Get();
    return bridge.started_.load(std::memory_order_relaxed) != 0 && bridge.busy_.load(std::memory_order_relaxed) != 0;
}

void ProcessStreamingBridge::Append(uint32_t kind, File::Handle handle, uint64_t offset, uint32_t length)
{
    // The host is read under the queue lock: Stop clears it there before
    // the session goes, so a notice never reaches a session torn down.
    std::lock_guard queue(queueLock_);
    if (host_ == nullptr || stopping_.load(std::memory_order_relaxed) != 0 || host_->IsStreamingStopRequested())
        return;
    const bool wasEmpty = requests_.empty() && stored_.empty();
    (kind == kStreamingRangeRequested ? requests_ : stored_).push_back({kind, handle, offset, length});
    if (kind == kStreamingRangeRequested) prioritiesDirty_ = true;
    // The worker drains until both queues are empty before it waits, so
    // only the first record of a burst needs to wake it.
    if (wasEmpty) wakeEvent_.Signal();
}

bool ProcessStreamingBridge::IsStopping() const
{
    // host_ is the worker's own while it runs: set before the thread
    // starts, cleared only after it ended.
    return stopping_.load(std::memory_order_relaxed) != 0 || host_->IsStreamingStopRequested();
}

bool ProcessStreamingBridge::Drain()
{
    for (;;) {
        if (IsStopping()) return false;
        StreamingBridgeRecord record;
        bool merge = false;
        {
            std::lock_guard queue(queueLock_);
            if (!requests_.empty()) {
                record = requests_.front();
                requests_.pop_front();
            } else if (prioritiesDirty_) {
                // Once per burst of requests, not per request.
                prioritiesDirty_ = false;
                merge = true;
            } else if (!stored_.empty()) {
                record = stored_.front();
                stored_.pop_front();
            } else {
                return true;
            }
        }
        if (merge) {
            std::lock_guard guard(lock_);
            std::lock_guard session(host_->GetStreamingLock());
            host_->MergeStreamingPriorities();
            continue;
        }
        host_->ServeStreamingRecord(record, lastPiece_[record.kind]);
    }
}

void ProcessStreamingBridge::RefreshBusy()
{
    std::lock_guard session(host_->GetStreamingLock());
    busy_.store(host_->GetStreamingDownloadRate() > kBusyRate ? 1 : 0, std::memory_order_relaxed);
}

uint32_t ProcessStreamingBridge::WorkerThread(void* parameter)
{
    static_cast<ProcessStreamingBridge*>(parameter)->Work();
    return 0;
}

void ProcessStreamingBridge::Work()
{
    {
        std::lock_guard guard(lock_);
        if (!IsStopping()) g_registrar.load()(&OnRangeStreamed, &OnRangeRequested, &IsPeerSourceBusy);
    }
    // Set-up starts the bridge before the storage is ready; what the layer
    // asks for meanwhile stays queued.
    while (!IsStopping()) {
        uint32_t state = 0;
        {
            std::lock_guard session(host_->GetStreamingLock());
            state = host_->GetStreamingState();
        }
        if (state == kRunningState) break;
        wakeEvent_.WaitTimeout(kRunWaitMs);
    }
    while (Drain()) {
        RefreshBusy();
        wakeEvent_.WaitTimeout(kServeWaitMs);
    }
    busy_.store(0, std::memory_order_relaxed);
    finishedEvent_.Signal();
}

}  // namespace Corvalde::Downloader
