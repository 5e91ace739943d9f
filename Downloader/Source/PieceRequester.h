// The download side of a BitTorrent session: one PeerDownload per
// connection, the request bounds over all of them, the endgame's list of
// missing requests and the download byte counters.
//
// 1. Downloads are kept in creation order (a sequence number, not their
//    address), so that a seeded run repeats.
// 2. maxRequests bounds the requests outstanding over every peer; each
//    peer's own bound is its backlog (PeerDownload.h).
// 3. From the storage's endgame on, allRequests holds every request still
//    missing; a block that arrives is cancelled on the other peers.
// 4. No lock: every call runs on the session's thread under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "PeerDownload.h"

namespace Corvalde::Downloader {

class DownloadProgressMeter;
class PiecePicker;
class StorageWrapper;
class SwarmHost;

struct RequesterMeters {
    RateMeasure* download = nullptr;
    RateMeasure* peerDownload = nullptr;
    RateMeasure* localDownload = nullptr;
    RateMeasure* fastDownload = nullptr;
    DownloadProgressMeter* progress = nullptr;
};

class PieceRequester {
public:
    // Bounds, window, snub time and request size come from the host's
    // settings; the meters may be null.
    PieceRequester(SwarmHost& host, StorageWrapper& storage, PiecePicker& picker, uint32_t pieceCount,
                   const RequesterMeters& meters);
    ~PieceRequester();
    PieceRequester(const PieceRequester&) = delete;
    PieceRequester& operator=(const PieceRequester&) = delete;

    PeerDownload& MakeDownload(PeerLink& link);
    void RemoveDownload(PeerDownload& download);

    RateMeasure* GetDownloadMeter() const { return meters_.download; }
    uint32_t TotalActiveRequests() const { return totalActive_; }
    std::vector<PeerDownload*> UnchokedDownloads() const;
    std::vector<PeerDownload*> Downloads() const;
    const std::set<RequestRecord>& GetAllRequests() const { return allRequests_; }
    uint32_t GetPieceCount() const { return pieceCount_; }

    void AddProgressBytes(uint64_t bytes);
    void RerequestPiece(uint32_t piece);

private:
    friend class PeerDownload;

    // The unchoking downloads but one, in a random order.
    std::vector<PeerDownload*> ShuffledUnchoked(const PeerDownload* except) const;
    // Hands every unrequested block of the piece to the endgame's list.
    void TakeIntoEndgame(uint32_t piece);

    SwarmHost& host_;
    StorageWrapper& storage_;
    PiecePicker& picker_;
    uint32_t requestBacklog_;
    uint32_t maxRequests_;
    double rateWindow_;
    uint32_t pieceCount_;
    uint32_t snubTime_;
    uint32_t requestSize_;
    RequesterMeters meters_;
    uint64_t nextSequence_ = 0;
    std::map<uint64_t, std::unique_ptr<PeerDownload>> downloads_;
    std::set<RequestRecord> allRequests_;
    uint32_t totalActive_ = 0;
};

}  // namespace Corvalde::Downloader
