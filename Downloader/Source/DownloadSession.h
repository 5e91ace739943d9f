// One download of a download manager: its metainfo, its settings and the
// thread that runs its BitTorrent session.
//
// 1. The session thread waits for the manager's wake-up, then runs one
//    BitTorrent session after another: a run whose storage asks for a
//    restart after a verification error (and whose settings allow it) is
//    torn down and started again, with the statistics record reset and the
//    index unchanged.
// 2. After the run it records the port mapping's state, removes the
//    mapping, sends the statistics report when the tracker client made its
//    started announce, and keeps the run's result for the owner.
// 3. The port mapping runs on a UPnP thread of its own, which renews the
//    mapping while the run lasts and ends when the run ends or a stop is
//    asked for; the mapping is removed only after that thread is done.
// 4. Flags read by other threads are atomics; the BitTorrent session
//    object is created, replaced and deleted under sessionLock, which every
//    other thread holds while it uses that object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloadSettings.h"
#include "MetaInfo.h"
#include "ReportParameter.h"
#include "UPNP/NetworkConfig.h"

namespace Corvalde::Downloader {

class CDownloadManager;

// Makes the BitTorrent session of one run; tests replace it to script runs.
using BitTorrentSessionFactory = std::function<std::unique_ptr<BitTorrentSession>(
    const SessionCallbacks& callbacks, uint32_t kind, CReportParameter* statistics)>;
// Installs factory (an empty one restores the real session) and returns
// the one installed before.
BitTorrentSessionFactory SetBitTorrentSessionFactoryForTesting(BitTorrentSessionFactory factory);

// Run results: 2 complete, 1 failed, 3 stopped. 4 is reserved (a failed
// run in the restart test) and produced by nothing.
constexpr uint32_t kRunFailed = 1;
constexpr uint32_t kRunComplete = 2;
constexpr uint32_t kRunStopped = 3;
constexpr uint32_t kRunReserved = 4;

// The port of UPnPControl that asks for the mapping to end.
constexpr uint32_t kUnmapPort = 0xFFFFFFFFu;

class CDownloadSession {
public:
    explicit CDownloadSession(CDownloadManager* manager);
    virtual ~CDownloadSession();
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;

    // The operations a front end may replace.
    virtual bool LoadMetaFile(const char* path);
    virtual void UpdateStatus(const BitTorrentSession* session) { (void)session; }
    virtual void LogMessage(const char* text) { (void)text; }
    virtual bool PrepareSettings() { return true; }
    virtual void OnRestart() {}
    virtual void OnCompleted();
    virtual void OnRunFailed();
    virtual void OnFinished(uint32_t result) { (void)result; }
    virtual uint32_t GetProfileMode() { return 0; }
    // The save-location questions of set-up; without an answer the
    // download is cancelled.
    virtual bool ChooseFolder(char* path) { (void)path; return false; }
    virtual bool ChooseFile(char* path) { (void)path; return false; }

    // Takes the handle's settings; a server URL replaces the metainfo's
    // server list by that one server.
    bool Configure(const DownloadSettings& settings);
    void SetIndex(int32_t index, bool prefixLog, bool severalSessions);
    void SetStreamingFilePath(const std::string& path);
    void SetHeld(bool held);
    bool IsHeld() const { return held_.load(std::memory_order_relaxed) != 0; }
    bool IsComplete();
    // Signals startEvent.
    void Wake();
    // Asks the run to end: stopRequested and abortFlag, then wakes the
    // session thread, its BitTorrent session and its UPnP thread.
    void RequestStop();
    // Waits until the session thread is done, at most timeoutMs (~0: as long
    // as it takes); true when it is.
    bool WaitFinished(uint32_t timeoutMs = UINT32_MAX);
    // The manager thread's tick: connects to the next queued peers while
    // fewer than connectingLimit connections are being set up.
    void ConnectQueuedPeers(uint32_t connectingLimit);
    void StopBitTorrentSession();
    void DestroyBitTorrentSession();

    // The session thread: started by the manager, joined by whoever ends it.
    bool StartThread();
    bool HasThread() const { return thread_ != nullptr; }
    // Joins and releases the session thread (and its UPnP thread).
    void JoinThread();

    // The parts of one run, public for the manager, the front end and tests.
    static uint32_t ThreadMain(void* parameter);
    uint32_t Run();
    bool UPnPControl(const char* address, uint32_t port);
    bool StartUPnP(const char* address, uint32_t port);
    bool OnListenPort(uint32_t port, uint32_t phase) { return networkConfig_.OnListenPort(port, phase); }

    // Calls visit with the BitTorrent session (or null) under sessionLock.
    void WithBitTorrentSession(const std::function<void(BitTorrentSession*)>& visit);
    // Under sessionLock, so that a run's copy is never half written.
    void ChangeSettings(const std::function<void(DownloadSettings&)>& change);
    DownloadSettings GetSettings() const;

    MetaInfo& GetMetaInfo() { return metaInfo_; }
    TuningMap& GetTuningMap() { return tuningMap_; }
    CReportParameter& GetReport() { return report_; }
    UPnP::CNetworkConfig& GetNetworkConfig() { return networkConfig_; }
    CDownloadManager* GetManager() const { return manager_; }
    int32_t GetIndex() const { return index_; }
    const std::string& GetLogPrefix() const { return logPrefix_; }
    bool GetSeveralSessions() const { return severalSessions_ != 0; }
    uint32_t GetResultCode() const { return resultCode_; }
    uint64_t GetResultDetail() const { return resultDetail_; }
    bool IsRunning() const { return running_.load(std::memory_order_relaxed) != 0; }
    bool IsStopRequested() const { return stopRequested_.load(std::memory_order_relaxed) != 0; }
    bool IsRunFailed() const { return runFailed_.load(std::memory_order_relaxed) != 0; }
    bool IsActive() const { return active_.load(std::memory_order_relaxed) != 0; }
    void SetActive(bool active) { active_.store(active ? 1 : 0, std::memory_order_relaxed); }
    bool HasBitTorrentSession();
    bool IsUPnPDone() const { return upnpDone_.load(std::memory_order_relaxed) != 0; }
    // What the session thread returned last (2 before any).
    uint32_t GetThreadResult() const { return threadResult_.load(); }
    uint32_t GetRestartCount() const { return restarts_.load(std::memory_order_relaxed); }

protected:
    // The BitTorrent session's callbacks.
    static void OnBitTorrentStatus(BitTorrentSession* session, void* user);
    static void OnBitTorrentMessage(const char* text, void* user);
    static bool ForwardChooseFolder(char* path, void* user);
    static bool ForwardChooseFile(char* path, void* user);
    static bool ForwardListenPort(uint32_t port, uint32_t phase, void* user);
    static void ForwardUPnPControl(const char* address, uint32_t port, void* user);

    static uint32_t UPnPThread(void* parameter);
    uint32_t UPnPThreadBody();
    // Signals the UPnP thread's wait and waits until it is done.
    void EndUPnPThread();

    MetaInfo metaInfo_;
    DownloadSettings settings_;
    TuningMap tuningMap_;
    BitTorrentSession* bitTorrentSession_ = nullptr;
    UPnP::CNetworkConfig networkConfig_;
    CReportParameter report_;
    std::atomic<uint8_t> stopRequested_{0};
    // A stop of the owner: unlike stopRequested, no new attempt clears it.
    std::atomic<uint8_t> stopLatch_{0};
    std::atomic<uint32_t> abortFlag_{0};
    std::atomic<uint8_t> sharedFlag_{0};
    std::atomic<uint8_t> runFailed_{0};
    std::atomic<uint8_t> downloadAllowed_{1};
    std::atomic<uint8_t> active_{1};
    uint32_t kind_ = 0;
    CDownloadManager* manager_ = nullptr;
    int32_t index_ = -1;
    std::string logPrefix_;
    uint32_t resultCode_ = 0;
    uint64_t resultDetail_ = 0;
    Thread::Event startEvent_;
    std::atomic<uint8_t> running_{0};
    // The thread's own end, apart from the owner's finished event.
    Thread::Event threadFinished_;
    std::atomic<uint8_t> threadDone_{1};
    std::string upnpAddress_;
    uint32_t upnpPort_ = 0;
    std::atomic<uint8_t> held_{0};
    mutable Thread::Mutex sessionLock_;
    std::atomic<uint8_t> completedNotified_{0};
    uint8_t prefixLog_ = 1;
    uint8_t severalSessions_ = 1;
    std::string streamingFilePath_;
    std::atomic<uint8_t> upnpDone_{1};
    Thread::ThreadRecord* upnpThread_ = nullptr;
    std::mutex upnpLock_;
    // Ends the UPnP thread's wait between renewals.
    Thread::Event upnpWake_;
    Thread::Event upnpFinished_;
    std::atomic<uint8_t> runEnded_{0};
    Thread::ThreadRecord* thread_ = nullptr;
    std::atomic<uint32_t> restarts_{0};
    std::atomic<uint32_t> threadResult_{kRunComplete};
};

}  // namespace Corvalde::Downloader
