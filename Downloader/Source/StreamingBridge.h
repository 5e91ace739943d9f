// The bridge between the streaming file layer and the one download that
// runs in streaming mode.
//
// 1. One bridge per process, created on first use and never destroyed: the
//    streaming layer's threads may still call its notices while the process
//    exits.
// 2. The layer's notices only append a record under the queue lock and
//    signal the worker; they never wait for the worker or the session lock.
//    Records that arrive while the download stops are dropped.
// 3. The worker waits until the session runs, then hands requested ranges
//    over before stored ones, one record at a time, without a lock of the
//    bridge. After a burst of requests it merges the session's pending
//    priorities under the bridge lock and, inside it, the session lock.
// 4. Stop deregisters the notices, ends the worker and waits for it; Start
//    after a Stop serves the next download afresh (queues, last pieces and
//    the stop flag cleared). A Start whose thread cannot be made leaves the
//    bridge idle and answers false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"
#include "Streaming/Streaming.h"
#include "StreamingBridgeHost.h"

namespace Corvalde::Downloader {

class ProcessStreamingBridge final : public StreamingBridge {
public:
    static ProcessStreamingBridge& Get();

    bool IsStarted() const override;
    bool Start(BitTorrentSession& session) override;
    void Stop(BitTorrentSession& session) override;
    bool StartFor(StreamingBridgeHost& host);
    // Nothing when another download uses the bridge. Never with host's
    // session lock held: the worker may need it to finish.
    void StopFor(StreamingBridgeHost& host);
    // Stops whichever download uses the bridge (the downloader's shutdown).
    void StopAny();

    // The callbacks registered with the streaming layer.
    static void OnRangeStreamed(File::Handle handle, uint64_t offset, uint32_t length);
    static void OnRangeRequested(File::Handle handle, uint64_t offset, uint32_t length);
    static bool IsPeerSourceBusy();

    // Tests and benchmarks: what registers the callbacks, and what starts
    // the worker thread. Null restores the real one; the previous is
    // returned.
    using Registrar = void (*)(Streaming::DataNotice, Streaming::RangeRequestNotice, Streaming::ActivityQuery);
    static Registrar SetRegistrarForTesting(Registrar registrar);
    using ThreadStarter = bool (*)(Thread::Entry entry, void* parameter, Thread::ThreadRecord** handle);
    static ThreadStarter SetThreadStarterForTesting(ThreadStarter starter);
    std::size_t GetQueuedCountForTesting();

private:
    ProcessStreamingBridge();
    ~ProcessStreamingBridge() override = default;

    void Append(uint32_t kind, File::Handle handle, uint64_t offset, uint32_t length);
    bool IsStopping() const;
    // Hands over every queued record; false when the bridge is stopping.
    bool Drain();
    void RefreshBusy();
    static uint32_t WorkerThread(void* parameter);
    void Work();

    // Guards started, host (for Start and Stop), the registration and the
    // merge of priorities; taken before the session lock.
    mutable Thread::Mutex lock_;
    // Guards the two queues, host for the notices and prioritiesDirty;
    // never held while another lock is taken.
    mutable std::mutex queueLock_;
    std::deque<StreamingBridgeRecord> requests_;
    std::deque<StreamingBridgeRecord> stored_;
    StreamingBridgeHost* host_ = nullptr;
    bool prioritiesDirty_ = false;
    Thread::Event wakeEvent_;
    Thread::Event finishedEvent_;
    Thread::ThreadRecord* worker_ = nullptr;
    std::atomic<uint8_t> started_{0};
    std::atomic<uint8_t> stopping_{0};
    // The session's download rate is above the threshold; refreshed by the
    // worker under the session lock, so the layer's query takes no lock.
    std::atomic<uint8_t> busy_{0};
    // Per kind; the worker's alone while it runs.
    int64_t lastPiece_[2] = {-1, -1};
};

}  // namespace Corvalde::Downloader
