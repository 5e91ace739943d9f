// The BitTorrent engine of one download run.
//
// The download session's thread constructs one per run, calls Initialize
// and, when that succeeds, Run; afterwards Shutdown (the destructor runs it
// when nobody did). Set-up builds the storage, its wrapper, the meters, the
// picker, requester and choker, the HTTP piece source, the connection
// manager and the tracker client, in that order; Shutdown deletes only what
// set-up built, so a set-up that failed at any step can be torn down.
//
// The session implements what its parts ask of it: the storage wrapper's,
// the tracker client's, the HTTP piece source's and the swarm's host.
//
// Initialize, Run, Shutdown, NeedsRestart and HasStartedAnnounce are
// virtual so that the download session's tests can script whole runs
// without a network.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"
#include "DirectThreshold.h"
#include "DownloadOwnership.h"
#include "DownloadSettings.h"
#include "DownloadStatus.h"
#include "DownloaderLog.h"
#include "MetaInfo.h"
#include "PieceSourceHost.h"
#include "SessionConnections.h"
#include "SessionPeers.h"
#include "StorageWrapperHost.h"
#include "StreamingBridgeHost.h"
#include "SwarmHost.h"
#include "TrackerClientHost.h"

namespace Corvalde::Downloader {

class Choker;
class CReportParameter;
class DownloadProgressMeter;
class HttpPieceSource;
class PiecePicker;
class PieceRequester;
class RateMeasure;
class StorageWrapper;
class TorrentStorage;
class TrackerClient;

class BitTorrentSession;

// The owner's callbacks; any may be null.
struct SessionCallbacks {
    void (*status)(BitTorrentSession* session, void* user) = nullptr;
    void (*message)(const char* text, void* user) = nullptr;
    // A 1025-byte buffer that holds the torrent's name and receives a path.
    bool (*chooseFolder)(char* path, void* user) = nullptr;
    bool (*chooseFile)(char* path, void* user) = nullptr;
    // phase 0 before listening, 1 after.
    bool (*upnpQuery)(uint32_t port, uint32_t phase, void* user) = nullptr;
    // port ~0 removes the mapping.
    void (*upnpControl)(const char* address, uint32_t port, void* user) = nullptr;
    void* user = nullptr;
};

// Where the streaming bridge is reached from set-up. The process-wide
// bridge serves unless another is set; null sets it back.
class StreamingBridge {
public:
    virtual ~StreamingBridge() = default;
    virtual bool IsStarted() const = 0;
    virtual bool Start(BitTorrentSession& session) = 0;
    virtual void Stop(BitTorrentSession& session) = 0;
};
StreamingBridge* SetStreamingBridge(StreamingBridge* bridge);
StreamingBridge& GetStreamingBridge();

// Set-up's error kinds.
enum SessionErrorKind : uint32_t {
    kErrorNone = 0,
    kErrorProfile = 1,
    kErrorDiskSpace = 2,
    kErrorTracker = 3,
    kErrorStorage = 4,
    kErrorIO = 5,
    kErrorOwnership = 6,
    kErrorForbidden = 7,
    kErrorSaveLocation = 9,
};

class BitTorrentSession : public StorageWrapperHost,
                                public TrackerClientHost,
                                public PieceSourceHost,
                                public SwarmHost,
                                public StreamingBridgeHost {
public:
    BitTorrentSession(const SessionCallbacks& callbacks, uint32_t kind, CReportParameter* statistics);
    ~BitTorrentSession() override;
    BitTorrentSession(const BitTorrentSession&) = delete;
    BitTorrentSession& operator=(const BitTorrentSession&) = delete;

    // 0 success, 1 failure (errorKind set), 2 or 3 when the owner stopped it
    // during the storage set-up (2 when nothing is missing).
    virtual uint32_t Initialize(const DownloadSettings& settings, std::atomic<uint8_t>* ownerStop,
                                std::atomic<uint8_t>* sharedFlag, std::atomic<uint8_t>* downloadAllowed,
                                std::atomic<uint8_t>* active, const MetaInfo& info, const TuningMap* tuningMap,
                                uint32_t profile, const char* metaHostPath);
    // Runs once; later calls do nothing.
    virtual void Shutdown();

    // 2 when the download completed, else 3 (stopped) or 1 (failed).
    virtual uint32_t Run();
    // The tracker client made its started announce (the run's statistics
    // report goes out only then).
    virtual bool HasStartedAnnounce() const;
    // The timers, start time and statistics start of a run; Run calls it
    // first, tests that drive RunPass call it themselves.
    void BeginRun();
    // One pass of the main loop; the caller holds the session lock. Public
    // so that tests drive it on the fake clock.
    void RunPass();
    // Ends the loop's current wait at once.
    void WakeLoop() { wake_.Signal(); }

    void OnPeerInterested();
    void AppendMetaName(std::string& text) const;
    // Queues one peer for the connection manager: a tracker's at the back,
    // a local peer's at the front.
    void AddPeerToQueue(const PeerAddress& peer, bool front = false);
    // The manager thread's tick: starts connections to queued peers, nothing
    // once Shutdown has begun.
    void ConnectQueuedPeers();

    // Tuning of the three profiles. When the tuning map holds both buffer
    // keys, "SendBufSize" gives the first size (the receive buffer) and
    // "RcvBufSize" the second (the send buffer): tuning files were written
    // against that order.
    void ApplyNormalTuning();
    void ApplyFastTuning();
    void ApplyBackgroundTuning();

    // peer id: "CVL", 0x00, 0x02, then 15 bytes of digest over this user,
    // host, machine and a process-wide counter and the folder; the key is
    // bytes 16 to 19 of the folder digest in hexadecimal.
    static void MakePeerId(std::array<uint8_t, 20>& peerId, std::array<uint8_t, 8>& key, const std::string& folder);

    // Accessors.
    const DownloadStatus& GetStatus() const { return status_; }
    // A copy: the announce thread changes the set too.
    ConditionList GetConditions() const;
    uint32_t GetErrorKind() const { return errorKind_; }
    uint64_t GetErrorCode() const { return errorCode_; }
    uint32_t GetResult() const { return result_; }
    bool IsStopRequested() const;
    const DownloaderLog& GetPeerLogObject() const { return peerLog_; }
    std::string GetPeerIdText() const;
    uint32_t GetDirectThreshold() const { return directThreshold_; }
    bool IsDiskPaused() const { return diskPaused_ != 0; }
    bool IsShroudSet() const { return shroud_ != 0; }
    uint32_t GetListenPort() const { return listenPort_; }
    const std::string& GetDiskFolder() const { return diskFolder_; }
    const std::vector<MetaInfo::FileEntry>& GetFiles() const { return files_; }
    int32_t GetSendBufferFirst() const { return bufferFirst_; }
    int32_t GetSendBufferSecond() const { return bufferSecond_; }
    virtual bool NeedsRestart() const;
    Thread::Mutex& GetSessionLock() { return sessionLock_; }
    Thread::Mutex& GetPeerQueueLock() { return peerQueueLock_; }
    std::deque<PeerAddress>& GetNewPeers() { return newPeers_; }
    // A local peer came or went during this pass.
    void MarkLocalPeerAdded() { localPeerAdded_ = 1; }
    CReportParameter* GetStatistics() { return statistics_; }
    bool IsRunning() const { return running_ != 0; }
    SessionConnections* GetConnections() { return connections_.get(); }
    SessionPeers* GetPeers() { return peers_.get(); }
    StorageWrapper* GetStorageWrapper() { return storageWrapper_.get(); }
    TorrentStorage* GetStorage() { return storage_.get(); }
    PiecePicker* GetPicker() { return picker_.get(); }
    HttpPieceSource* GetHttpSource() { return httpSource_.get(); }
    uint32_t GetLogPrefixIndex() const { return 0; }
    void SetLogPrefix(const std::string& prefix) { logPrefix_ = prefix; }
    void SetSeveralSessions(bool on) { severalSessions_ = on; }
    void SetDownloadDisabled(bool on) { downloadDisabled_.store(on ? 1 : 0, std::memory_order_relaxed); }
    void SetUploadOnly(bool on) { uploadOnly_.store(on ? 1 : 0, std::memory_order_relaxed); }
    // What the connection manager is built from and asks of the session.
    PieceRequester* GetRequester() { return requester_.get(); }
    Choker* GetChoker() { return choker_.get(); }
    RateMeasure* GetUploadMeasure() { return uploadMeasure_.get(); }
    RateMeasure* GetLocalUploadMeasure() { return localUploadMeasure_.get(); }
    RateMeasure* GetFastUploadMeasure() { return fastUploadMeasure_.get(); }
    bool IsUploadOnly() const { return uploadOnly_.load(std::memory_order_relaxed) != 0; }
    bool IsLocalPeerAdded() const { return localPeerAdded_ != 0; }
    // Tests: the low-rate state and the HTTP pause of the main loop.
    void SetLowRateStateForTesting(uint32_t state) { lowRateState_ = state; }
    uint32_t GetHttpPauseForTesting() const { return httpPause_; }

    // StorageWrapperHost
    void WriteLog(uint32_t channel, const char* file, const char* text) override;
    uint32_t GetState() const override { return status_.state; }
    void SetState(uint32_t state) override { status_.state = state; }
    void SetCheckProgress(uint32_t percent) override { status_.checkPercent = percent; }
    void SetPieceCount(uint32_t count) override { status_.pieceCount = count; }
    void AddCondition(uint32_t code) override;
    void RemoveCondition(uint32_t code) override;
    bool HasCondition(uint32_t code) const override;
    void SetAmountLeft(uint64_t amountLeft) override { status_.amountLeft = amountLeft; }
    void PublishProgress(uint64_t amountLeft, float percent, bool withCallback) override;
    void ReportStatus() override;
    void AppendChangedPiece(uint32_t entry) override { status_.changedPieces.push_back(entry); }
    void SetStatusText(const char* text) override;
    void OnDownloadCompleted() override;
    void MarkFinished() override;
    void CheckDiskSpace() override;
    bool IsTestMode() const override { return settings_.testMode != 0; }
    DownloadProgressMeter* GetProgressMeter() override { return progressMeter_.get(); }
    void RerequestPiece(uint32_t piece) override;
    std::array<uint8_t, 20> GetInfoHash() const override { return infoHash_; }
    std::string GetLogFolder() const override;
    bool RestartOnVerifyError() const override { return settings_.restartOnVerifyError != 0; }

    // TrackerClientHost
    void SendMessage(const std::string& text) override { SetStatusText(text.c_str()); }
    void PeerLog(const std::string& text) override;
    void AppendNewPeers(const std::vector<PeerAddress>& peers) override;
    void MakePeerId() override;
    std::array<uint8_t, 20> GetPeerId() const override { return peerId_; }
    std::array<uint8_t, 8> GetKey() const override { return key_; }
    uint16_t GetListeningPort() const override { return static_cast<uint16_t>(listenPort_); }
    bool IsShrouded() const override { return shroud_ != 0; }
    AnnounceCounters GetAnnounceCounters() override;
    AnnounceStatistics GetAnnounceStatistics() override;
    void ResetPeakCounters() override;
    void CountFailedAnnounce() override { ++status_.failedAnnounces; }
    void SetExternalAddress(const std::string& address) override;
    void SetDirectDownloadThreshold(uint32_t threshold) override;
    bool IsCompletionAnnounced() const override { return completionAnnounced_ != 0; }
    void ClearCompletionAnnounced() override { completionAnnounced_ = 0; }
    void ClearCompletionPending() override { completionPending_ = 0; }
    bool IsActive() const override;
    bool IsStopping() const override;
    void SetStopByte() override;
    uint32_t GetInterestedConnectionCount() const override;
    uint32_t GetConnectionCount() const override;
    bool IsBackgroundProfile() const override { return profile_ == 1; }
    HttpPieceSource* GetPieceSource() override { return httpSource_.get(); }

    // PieceSourceHost
    uint32_t GetDownloadRate8s() override;
    bool IsFastProfile() const override { return profile_ == 2; }
    bool IsWorkingOnStarted() override;
    std::vector<uint32_t> GetStartedPieces() override;
    const std::vector<uint32_t>& GetPieceList() override;
    void PieceComplete(uint32_t piece) override;
    const DownloadSettings& GetSettings() const override { return settings_; }

    // SwarmHost
    bool IsComplete() const override { return complete_ != 0; }
    uint32_t GetProfile() const override { return profile_; }
    uint32_t GetLowRateState() const override { return lowRateState_; }
    uint32_t NowSeconds() const override;

    // StreamingBridgeHost
    bool IsStreamingStopRequested() const override { return IsStopRequested(); }
    Thread::Mutex& GetStreamingLock() override { return sessionLock_; }
    uint32_t GetStreamingState() const override { return status_.state; }
    uint32_t GetStreamingDownloadRate() const override { return status_.downloadRate; }
    void MergeStreamingPriorities() override;
    void ServeStreamingRecord(const StreamingBridgeRecord& record, int64_t& lastPiece) override;

protected:
    // What a scripted stand-in reports through GetStatus.
    DownloadStatus& MutableStatus() { return status_; }

private:
    void ApplyTuning(void (*apply)(DownloadSettings&, const TuningMap&), const char* section, int32_t receive,
                     int32_t send);
    bool ChooseSaveLocation(const MetaInfo& info);
    bool LayOutFiles(const MetaInfo& info);
    bool FilesStayInside(const std::string& dataFolder);
    bool AcquireOwnership(const MetaInfo& info);
    bool InitializeStorage(const MetaInfo& info, const char* metaHostPath);
    bool HasEnoughDiskSpace() const;
    void Listen();
    uint32_t Fail(uint32_t kind, uint64_t code, const char* text);
    void StatisticsPass(uint32_t nowMs);
    void AdaptThreshold(uint32_t nowMs);
    bool EndOnFatal(uint32_t kind, uint64_t code, const std::string& text);

    DownloadStatus status_;
    ConditionList statusSet_;
    uint8_t complete_ = 0;
    std::atomic<uint8_t> stopByte_{0};
    uint32_t result_ = 0;
    std::atomic<uint8_t>* ownerStop_ = nullptr;
    std::atomic<uint8_t>* sharedFlag_ = nullptr;
    std::atomic<uint8_t>* downloadAllowed_ = nullptr;
    std::atomic<uint8_t>* active_ = nullptr;
    SessionCallbacks callbacks_;
    uint32_t kind_ = 0;
    uint64_t totalLength_ = 0;
    std::array<uint8_t, 20> peerId_{};
    std::array<uint8_t, 8> key_{};
    std::string localAddress_;
    std::array<uint8_t, 20> infoHash_{};
    uint32_t infoHashAdler_ = 0;
    uint32_t listenPort_ = 0;
    DownloaderLog peerLog_;
    std::string peerLogFolder_;
    uint32_t errorKind_ = 0;
    uint64_t errorCode_ = 0;
    uint8_t completionPending_ = 0;
    uint8_t completionAnnounced_ = 0;
    DownloadSettings settings_;
    std::atomic<uint8_t> downloadDisabled_{0};
    std::atomic<uint8_t> uploadOnly_{0};
    std::vector<MetaInfo::FileEntry> files_;
    int64_t pieceLength_ = 0;
    int64_t chunkLength_ = 0;
    uint32_t pieceCount_ = 0;
    std::string pieceHashes_;

    std::unique_ptr<SessionConnections> connections_;
    std::unique_ptr<PieceRequester> requester_;
    std::unique_ptr<StorageWrapper> storageWrapper_;
    std::unique_ptr<TorrentStorage> storage_;
    std::unique_ptr<Choker> choker_;
    std::unique_ptr<HttpPieceSource> httpSource_;
    std::unique_ptr<RateMeasure> uploadMeasure_;
    std::unique_ptr<RateMeasure> downloadMeasure_;
    std::unique_ptr<RateMeasure> peerDownloadMeasure_;
    std::unique_ptr<RateMeasure> localDownloadMeasure_;
    std::unique_ptr<RateMeasure> localUploadMeasure_;
    std::unique_ptr<RateMeasure> fastUploadMeasure_;
    std::unique_ptr<RateMeasure> fastDownloadMeasure_;
    std::unique_ptr<DownloadProgressMeter> progressMeter_;
    std::unique_ptr<PiecePicker> picker_;
    std::unique_ptr<TrackerClient> tracker_;
    std::unique_ptr<SessionPeers> peers_;

    std::deque<PeerAddress> newPeers_;
    Thread::Mutex peerQueueLock_;
    uint8_t localPeerAdded_ = 0;
    uint8_t running_ = 0;

    uint32_t lowRateState_ = 2;
    uint32_t nextRechoke_ = 0;
    uint32_t nextStatistics_ = 0;
    uint8_t shroud_ = 0;
    uint32_t directThreshold_ = 0xa00000;
    DirectThreshold thresholdState_;
    std::string diskFolder_;
    uint8_t diskPaused_ = 0;
    uint8_t throttled_ = 0;
    DownloadOwnership* ownerLock_ = nullptr;
    uint32_t profile_ = 0;
    const TuningMap* tuningMap_ = nullptr;
    std::string logPrefix_;
    bool severalSessions_ = false;
    CReportParameter* statistics_ = nullptr;
    Thread::Mutex sessionLock_;
    // Guards what the announce thread shares with the session thread: the
    // status set, the external address and the peak counts. Never held
    // while waiting for the announce thread.
    mutable std::mutex hostLock_;
    uint32_t httpPause_ = 0;
    uint32_t httpPauseStart_ = 0;
    int32_t bufferFirst_ = 0;
    int32_t bufferSecond_ = 0;
    bool shutDone_ = false;
    bool trackerStopped_ = false;
    Thread::Event wake_;
};

}  // namespace Corvalde::Downloader
