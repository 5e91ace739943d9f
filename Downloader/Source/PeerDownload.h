// The download side of one peer connection: what the peer has, whether it
// chokes us, whether we told it we are interested, and the blocks we asked
// it for.
//
// 1. have only grows: a bitfield that arrives again adds the pieces it
//    newly sets (each counted once in the picker) and clears nothing.
// 2. Requests are queued on the link, which sends them on its pump. When
//    the peer chokes us, the queued ones are taken back before the blocks
//    return to the storage; a cancel first tries to take back the queued
//    request, so a cancel never overtakes the request it cancels.
// 3. The backlog follows the peer's rate: about one second of it in flight,
//    never below the settings' requestBacklog nor above 256 (100 toward a
//    peer of our own kind, which closes a connection past 101 queued
//    requests). The endgame keeps the settings' requestBacklog.
// 4. Pieces, haves and bitfields beyond the piece count change nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <vector>

#include "Bitfield.h"
#include "PeerDownloadHandler.h"
#include "PeerLink.h"
#include "PiecePicker.h"
#include "RateMeasure.h"

namespace Corvalde::Downloader {

class PieceRequester;

struct RequestRecord {
    uint32_t piece = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    auto operator<=>(const RequestRecord&) const = default;
};

constexpr uint32_t kMaxBacklog = 256;
constexpr uint32_t kMaxBacklogOwnKind = 100;
// The first bytes of our own peer ids.
constexpr char kOwnPeerIdPrefix[5] = {'C', 'V', 'L', 0x00, 0x02};

class PeerDownload final : public PeerDownloadHandler, public PieceWanted {
public:
    PeerDownload(PieceRequester& requester, PeerLink& link, uint64_t sequence);

    // The peer wire's messages.
    void GotBitfield(const Bitfield& bits) override;
    void GotHave(uint32_t piece) override;
    void GotUnchoke() override;
    void GotChoke() override;
    // True when the block completed its piece.
    bool GotPiece(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length) override;
    bool HasEveryPiece() const override { return PeerIsSeed(); }
    uint32_t BadPieceCount() const override { return badPieces_; }
    void Disconnected() override;

    bool WantsPiece(uint32_t piece) const override;

    // The short rate as an integer, in bytes per second.
    double GetRate() const override;
    bool IsSnubbed() const;
    bool PeerIsSeed() const { return have_.Missing() == 0; }
    double PeerCompletion() const override;
    uint32_t ActiveRequestCount() const override { return uint32_t(active_.size()); }

    PeerLink& GetLink() const { return link_; }
    uint64_t GetSequence() const { return sequence_; }
    bool IsChoked() const override { return choked_; }
    bool IsInterested() const override { return interested_; }
    const std::set<RequestRecord>& GetActive() const { return active_; }
    const Bitfield& GetHave() const { return have_; }
    int32_t GetLastPiece() const { return lastPiece_; }
    // The backlog of the last RequestMore.
    uint32_t GetBacklog() const { return backlog_; }

    void RequestMore(std::vector<uint32_t> hints);
    void FixEndgame();

private:
    friend class PieceRequester;

    void SetInterested(bool interested);
    void AddActive(const RequestRecord& record, bool queue);
    void RemoveActive(std::set<RequestRecord>::iterator record);
    // Takes back the queued request, or sends a cancel for one on the wire.
    void Withdraw(const RequestRecord& record);
    uint32_t ComputeBacklog();
    void LetGo();

    PieceRequester& requester_;
    PeerLink& link_;
    uint64_t sequence_;
    bool choked_ = true;
    bool interested_ = false;
    std::set<RequestRecord> active_;
    // Reading a rate moves its windows on; a query may do that.
    mutable RateMeasure rate_;
    Bitfield have_;
    uint32_t lastPieceTime_ = 0;
    int32_t lastPiece_ = -1;
    uint32_t badPieces_ = 0;
    uint32_t backlog_ = 0;
};

}  // namespace Corvalde::Downloader
