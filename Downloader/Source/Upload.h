// The upload side of one peer connection: our choke of the peer, the
// peer's interest, and the queue of blocks it asked for, served from the
// storage wrapper whenever the connection's send queue is empty.
//
// 1. A request from a peer that is not interested, longer than the
//    maximum message length, of length 0 or reaching past its piece closes
//    the connection. A request while choked is ignored.
// 2. Fast standard peers keep hundreds of requests outstanding, so the
//    queue holds up to 2048; one beyond that is dropped (logged once per
//    connection) and the connection stays.
// 3. Choking or losing interest empties the queue.
#pragma once

#include <cstdint>
#include <deque>

#include "PeerLink.h"
#include "RateMeasure.h"

namespace Corvalde::Downloader {

class ChokerNotes;
class PeerConnection;
class StorageWrapper;

constexpr uint32_t kMaxUploadQueue = 2048;

class Upload : public UploadLink {
public:
    Upload(PeerConnection& connection, ChokerNotes& choker, StorageWrapper& storage, uint32_t maxSliceLength,
           double maxRatePeriod, double fudge);

    void GotInterested();
    void GotNotInterested();
    void GotRequest(uint32_t index, uint32_t begin, uint32_t length);
    void GotCancel(uint32_t index, uint32_t begin, uint32_t length);
    void Flushed();

    // --- UploadLink ---
    void Choke() override;
    void Unchoke() override;
    bool IsChoked() const override { return choked_; }
    bool IsInterested() const override { return interested_; }
    double GetRate() override { return measure_.GetRate(0); }

    bool HasQueries() const { return !queue_.empty(); }
    uint32_t QueueLength() const { return static_cast<uint32_t>(queue_.size()); }
    // The longest the queue has been.
    uint32_t MaxQueueLength() const { return maxQueue_; }
    const RateMeasure& GetMeasure() const { return measure_; }

private:
    struct Entry {
        uint32_t index, begin, length;
        bool operator==(const Entry&) const = default;
    };

    PeerConnection& connection_;
    ChokerNotes& choker_;
    StorageWrapper& storage_;
    uint32_t maxSliceLength_;
    bool choked_ = true;
    bool interested_ = false;
    bool reportedFull_ = false;
    uint32_t maxQueue_ = 0;
    RateMeasure measure_;
    std::deque<Entry> queue_;
};

}  // namespace Corvalde::Downloader
