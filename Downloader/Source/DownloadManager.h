// The download manager: a list of download sessions, one thread of its own
// that paces their outgoing connections, and the stop of every session.
//
// 1. Start gives each session its index (and log prefix when there are
//    several), starts one thread per session and then the manager thread,
//    which wakes them all.
// 2. The manager thread ticks every 50 ms and lets each running session
//    connect to its next queued peers while fewer than 5 connections per
//    session are being set up. Stop ends the tick at once.
// 3. Shutdown, at the end of the manager thread, stops every running
//    session, tears the BitTorrent sessions down (which writes each
//    download's meta data), waits for every session thread and tells the
//    owner.
// 4. Locks: the destroy lock (held through Shutdown and by RemoveSession's
//    callers while a session is ended) before the manager lock, which comes
//    before a session's lock. No wait for a session thread holds the
//    manager lock, because a session thread takes it to report completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Downloader {

class CDownloadSession;

class CDownloadManager {
public:
    explicit CDownloadManager(bool keepSessions);
    virtual ~CDownloadManager();
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    // Hooks, each doing nothing in the base.
    virtual void OnThreadStart() {}
    virtual void OnWakeSessions() {}
    virtual void SessionCompleted(int32_t index);
    virtual void SessionFailed(int32_t index) { (void)index; }
    virtual void AllCompleted() {}
    virtual void OnStopping() {}
    virtual void OnShutdown() {}
    virtual void OnStopped() {}
    virtual void OnCurrentIndexChanged(int32_t index) { (void)index; }
    // What Shutdown does with a session it does not keep.
    virtual void DestroySession(CDownloadSession* session);

    // The session count after adding.
    int32_t AddSession(CDownloadSession* session);
    // Takes session out of the list; false when it was not in it.
    bool RemoveSession(CDownloadSession* session);
    bool HasSession(CDownloadSession* session);
    int32_t GetSessionCount();
    // The session count, 0 when already started (or the list is empty).
    int32_t Start();
    void Stop();
    void Shutdown();
    bool SetCurrentIndex(int32_t index);
    int32_t GetCurrentIndex() const { return currentIndex_; }
    bool IsStarted() const { return started_.load(std::memory_order_relaxed) != 0; }

    // Ends the manager: Stop, then waits for the manager thread (whose
    // Shutdown ends every session) and joins it and every session thread.
    // For the process's end; a manager that never started has nothing to do.
    void StopAndJoin();

    // Held while a session is taken out of the list and ended.
    Thread::Mutex& GetDestroyLock() { return destroyLock_; }

    static uint32_t ThreadMain(void* parameter);

protected:
    uint32_t ThreadBody();
    std::vector<CDownloadSession*> Snapshot();

    uint8_t keepSessions_ = 1;
    std::map<CDownloadSession*, CDownloadSession*> sessions_;
    Thread::Mutex lock_;
    std::atomic<uint8_t> started_{0};
    int32_t currentIndex_ = -1;
    std::atomic<uint8_t> stopRequested_{0};
    std::atomic<uint8_t> stopCalled_{0};
    Thread::Mutex destroyLock_;
    Thread::Event wake_;
    Thread::ThreadRecord* thread_ = nullptr;
    // The sessions whose threads this start began.
    std::vector<CDownloadSession*> startedSessions_;
};

}  // namespace Corvalde::Downloader
