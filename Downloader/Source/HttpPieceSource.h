// Whole pieces from the download's direct-download servers over HTTP,
// while the peers deliver less than a threshold rate.
//
// 1. One piece at a time: chosen on the session thread (Tick), fetched
//    through an asynchronous DownloadURL, handed to the storage wrapper on
//    the next Tick after it has arrived, and verified there like any piece.
// 2. The callbacks run on the URL thread. They meet the session thread only
//    in a shared state block: the piece buffer under its lock, the byte
//    counts and flags as atomics. Tick folds the counted bytes into the
//    session's meters, so the meters are touched by one thread only.
// 3. The callbacks hold the state block, not the source: the destructor
//    waits at most 10 s for them and a later callback touches nothing freed.
// 4. The settings' cookie goes only to the hosts of the settings' server
//    URL and of the server list the source was made with; servers a tracker
//    names later get no cookie. Servers that are not "http://" are skipped.
// 5. A body longer than the piece is refused; a shorter one never counts
//    as the piece.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MetaInfo.h"
#include "PieceSourceHost.h"

namespace Corvalde::Downloader {

class DownloadProgressMeter;
class RateMeasure;
class StorageWrapper;

// A server holds a piece when the piece lies in begin..end, compared unsigned.
bool ServerHoldsPiece(const ServerEntry& server, uint32_t piece);

struct PieceLocation {
    std::string url;
    // Inclusive; both -1 for the whole file.
    int64_t first = -1;
    int64_t last = -1;
};

class HttpPieceSource {
public:
    static constexpr uint32_t kNoCeiling = 0x7fffffff;
    static constexpr uint64_t kServerStickiness = 4000000;

    // The state the callbacks share with the source. lock guards the
    // servers, the current server and piece and the piece buffer.
    struct State {
        mutable std::mutex lock;
        std::vector<ServerEntry> servers;
        int32_t currentServer = -1;
        std::string currentServerUrl;
        int32_t currentPiece = -1;
        uint32_t currentPieceLength = 0;
        std::string buffer;
        std::set<std::string> serversUsed;
        uint32_t threshold = 0;
        uint32_t ceiling = kNoCeiling;
        uint32_t savedCeiling = kNoCeiling;
        bool throttled = false;

        std::atomic<bool> stopping{false};
        std::atomic<bool> forbidden{false};
        std::atomic<bool> pieceReceived{false};
        // Received and not yet counted in the session's meters.
        std::atomic<uint64_t> uncounted{0};
        std::atomic<uint64_t> serverBytes{0};

        std::mutex idleMutex;
        std::condition_variable idle;
        uint32_t activeCallbacks = 0;

        // Under lock.
        void ForgetServer()
        {
            currentServer = -1;
            currentServerUrl.clear();
        }
    };

    HttpPieceSource(PieceSourceHost& host, StorageWrapper& wrapper, RateMeasure& downloadMeasure,
                    DownloadProgressMeter& progress, double ratePeriod, uint32_t pieceLength, uint64_t chunkLength,
                    uint32_t pieceCount, uint32_t threshold, std::vector<ServerEntry> servers,
                    RateMeasure* profileMeasure);
    ~HttpPieceSource();
    HttpPieceSource(const HttpPieceSource&) = delete;
    HttpPieceSource& operator=(const HttpPieceSource&) = delete;

    // Where a piece of pieceLength bytes (this one's own length given) lies
    // on a server: its own file, or a range of a chunk file when chunks are
    // longer.
    static PieceLocation SplitPiece(const std::string& serverUrl, uint32_t piece, uint32_t pieceLength,
                                    uint32_t currentLength, uint64_t chunkLength);

    void Tick();
    void SetEnabled(bool enabled) { enabled_ = enabled; }

    void SetThresholdCeiling(uint32_t value);
    uint32_t SetThreshold(uint32_t value);
    void Throttle(bool on);
    uint32_t GetThreshold() const;
    uint32_t GetCeiling() const;

    uint32_t GetRate();
    uint64_t GetDownloadedBytes() const { return delivered_; }
    std::string GetServerText() const;
    bool IsForbidden() const;
    // Any thread (the tracker's answer).
    void SetServers(const std::vector<ServerEntry>& servers);
    std::vector<ServerEntry> GetServers() const;
    void ResetBackoff();

    int32_t GetCurrentPiece() const;
    uint32_t GetPiecesDelivered() const { return piecesDelivered_; }
    uint32_t GetPiecesRefused() const { return piecesRefused_; }
    // The URLs of every server a piece was requested from.
    std::set<std::string> GetServersUsed() const;

    // Blocks until no request is in flight, at most timeoutMs; true when none is.
    bool WaitForCallbacks(uint32_t timeoutMs);

    // The choice of a piece and a server, then the request.
    void SelectPiece();
    int32_t NextListedPiece();
    void StartPieceDownload(const std::string& serverUrl);
    void FinishPiece();
    void ForgetServer();

private:
    bool CookieAllowed(const std::string& url) const;
    void FoldReceivedBytes();

    PieceSourceHost& host_;
    StorageWrapper& wrapper_;
    RateMeasure& downloadMeasure_;
    DownloadProgressMeter& progress_;
    RateMeasure* profileMeasure_;
    std::unique_ptr<RateMeasure> ownMeasure_;
    std::shared_ptr<State> state_;

    bool enabled_ = true;
    uint64_t delivered_ = 0;
    uint32_t pieceLength_;
    uint64_t chunkLength_;
    uint32_t pieceCount_;
    uint32_t backoffFactor_ = 0;
    uint32_t lastSelection_ = 0;
    uint32_t listCursor_ = 0;
    uint32_t piecesDelivered_ = 0;
    uint32_t piecesRefused_ = 0;
    // Lower-cased "host[:port]" of the servers trusted with the cookie.
    std::set<std::string> cookieHosts_;
};

}  // namespace Corvalde::Downloader
