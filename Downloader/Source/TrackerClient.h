// The tracker client of one BitTorrent session: announces over HTTP, reads
// the bencoded answer and feeds the session through its host.
//
// 1. Each announce runs on a short-lived detached thread of its own, which
//    holds the client's run lock for its whole run; at most one runs per
//    client, because StartAnnounce cancels and waits for a running one.
// 2. The synchronous GET keeps its state in a per-call object and ends by
//    its answer, its deadline or the client's cancel signal, whichever is
//    first; nothing is shared between the GETs of different clients, so a
//    tracker that never answers stalls only its own client.
// 3. A deadline that passes counts as a tracker that could not be reached.
// 4. The announce URL carries the client's key; every logged copy has the
//    key's value masked.
// 5. Waits block on condition variables, bounded by the times the session
//    allows each step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DownloadSettings.h"
#include "Glue/HttpGet.h"
#include "MetaInfo.h"
#include "TrackerClientHost.h"

namespace Corvalde::Downloader {

enum : uint32_t { kEventNone = 0, kEventStarted = 1, kEventCompleted = 2, kEventStopped = 3 };

// The session's status codes that the tracker client adds.
enum : uint32_t {
    kConditionTrackerRefused = 1,
    kConditionNoTracker = 2,
    kConditionBadTrackerData = 11,
    kConditionNotAuthorized = 12,
    kConditionGone = 13,
    kConditionBadRequest = 14,
};

constexpr uint32_t kDefaultAnnounceDeadlineMs = 60000;

struct TrackerResponse {
    bool badData = false;
    bool failure = false;
    std::string failureText;
    int32_t failureCode = 0;
    bool warning = false;
    std::string warningText;
    int32_t warningCode = 0;
    std::vector<PeerAddress> peers;
    int32_t threshold = 0;
    std::vector<ServerEntry> servers;
    std::string ip;

    void Reset() { *this = TrackerResponse(); }
};

// Wakes a synchronous GET that waits for its answer.
class CancelSignal {
public:
    struct Waiter;

    void Set();
    void Clear();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }

    // The GET that waits on this signal (null: none).
    void Attach(std::shared_ptr<Waiter> waiter);
    void Detach();

private:
    std::mutex mutex_;
    std::atomic<bool> set_{false};
    std::shared_ptr<Waiter> waiter_;
};

struct HttpGetSyncResult {
    std::string response;
    uint32_t status = 0;
    uint32_t connectMs = 0;
    // The deadline passed before an answer came.
    bool timedOut = false;
};

// True when an HTTP answer arrived (of any status); false when no connection
// was made, the answer was not complete, the cancel signal was set or the
// deadline passed.
bool HttpGetSync(const char* url, HttpGetSyncResult& result, CancelSignal* cancel, HttpRequestHook hook,
                 uint32_t deadlineMs);

// Writes the connection's local address for "&ip=TBD", or removes the key
// while the local address is unknown.
void RewriteLocalAddress(NetConnHandle handle, char* request, uint32_t size);
// The request-text edit behind it, for a known local address (0: unknown).
void RewriteLocalAddressText(char* request, uint32_t size, uint32_t localAddress);

// The URL with the value of its "key" query key replaced by "********".
std::string MaskAnnounceKey(const std::string& url);

// The announce URLs of a download: the settings' announce URL when it is
// not empty, else the metainfo's, split at every "|".
std::vector<std::string> AnnounceUrlsOf(const DownloadSettings& settings, const MetaInfo& info);

class TrackerClient {
public:
    TrackerClient() = default;
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    // settings must outlive the client.
    void Init(TrackerClientHost& host, const DownloadSettings& settings);
    void SetUrls(std::vector<std::string> urls);
    void SetDeadline(uint32_t milliseconds) { deadlineMs_ = milliseconds; }

    bool PickTracker();
    void UpdateInterval(bool background, bool transfersWanted, bool complete);
    void Poll();
    void StartAnnounce(uint32_t event);
    void ForceAnnounce();
    void Stop();

    // Waits until no announce thread runs, at most timeoutMs; true when none does.
    bool WaitIdle(uint32_t timeoutMs);

    // Decodes a tracker answer into response (reset first).
    static void ParseResponse(const uint8_t* bytes, std::size_t count, TrackerResponse& response);
    std::string BuildAnnounceURL(uint32_t event);
    void HandleResponse(uint32_t event, const std::string& text, uint32_t status);
    bool HandleFailure(const std::string& text);

    std::string GetCurrentUrl() const;
    uint32_t GetInterval() const { return interval_; }
    uint32_t GetNextAnnounce() const { return nextAnnounce_; }
    uint32_t GetLastAnnounce() const { return lastAnnounce_; }
    bool IsStarted() const { return started_.load(); }
    bool HasReachedTracker() const { return reachedTracker_.load(); }
    uint32_t GetRunningAnnounces() const { return runningAnnounces_.load(); }
    const TrackerResponse& GetLastResponse() const { return response_; }
    // The status and connect outcome of the last announce.
    uint32_t GetLastStatus() const { return lastStatus_.load(); }
    bool LastAnnounceAnswered() const { return lastAnswered_.load(); }

private:
    struct ThreadParameter {
        uint32_t event;
        TrackerClient* client;
    };
    static uint32_t AnnounceConnectThread(void* parameter);
    void RunAnnounce(uint32_t event);
    // Under the run lock: one request and its handling.
    void AnnounceOnce(uint32_t event);
    void AnnounceEnded();
    void AddCondition(uint32_t code);

    TrackerClientHost* host_ = nullptr;
    const DownloadSettings* settings_ = nullptr;
    std::vector<std::string> urls_;
    std::string currentUrl_;
    mutable std::mutex urlMutex_;
    std::mutex runLock_;
    CancelSignal cancel_;
    std::atomic<bool> reachedTracker_{true};
    uint32_t lastAnnounce_ = 0;
    uint32_t nextAnnounce_ = 0;
    uint32_t interval_ = 60000;
    std::atomic<uint32_t> runningAnnounces_{0};
    std::mutex idleMutex_;
    std::condition_variable idle_;
    std::atomic<uint32_t> currentEvent_{0};
    std::atomic<bool> started_{false};
    // Set by the destructor: a thread that starts now makes no request.
    std::atomic<bool> closing_{false};
    uint32_t deadlineMs_ = kDefaultAnnounceDeadlineMs;

    // Announces that reached the tracker and their times, milliseconds.
    uint32_t connectCount_ = 0;
    uint64_t connectSum_ = 0;
    uint64_t connectSquares_ = 0;
    uint64_t responseSum_ = 0;
    uint64_t responseSquares_ = 0;

    TrackerResponse response_;
    std::atomic<uint32_t> lastStatus_{0};
    std::atomic<bool> lastAnswered_{false};
};

}  // namespace Corvalde::Downloader
