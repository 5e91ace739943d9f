/*
 * Decides which blocks to ask of one peer and passes the ones that arrive to the storage, keeping
 * the picker's counts, the endgame set and the request total in step across all peers of the
 * requester. Wire messages enter through the Got methods and Disconnected, which update the peer's
 * pieces and choke state. From there control goes to RequestMore in normal running, or to
 * FixEndgame once the storage reports the endgame. Blocks given up in LetGo, and pieces that fail
 * or run out of free blocks, also make this code call into the other peers' downloads, so one
 * message can change requests and interest on many links.
 */
#include "PeerDownload.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "DownloadProgressMeter.h"
#include "DownloadSettings.h"
#include "DownloaderRandom.h"
#include "PieceRequester.h"
#include "StorageWrapper.h"
#include "SwarmHost.h"

namespace Corvalde::Downloader {

PeerDownload::PeerDownload(PieceRequester& requester, PeerLink& link, uint64_t sequence)
    : requester_(requester),
      link_(link),
      sequence_(sequence),
      rate_(requester.rateWindow_, 1.0),
      have_(requester.pieceCount_),
      backlog_(requester.requestBacklog_)
{
}

bool PeerDownload::WantsPiece(uint32_t piece) const
{
    return have_.Test(piece) && requester_.storage_.HasInactiveRequests(piece);
}

double PeerDownload::GetRate() const { return std::floor(std::max(0.0, rate_.GetRate(0))); }

// The subtraction is signed and 64 bits wide, so a last piece time ahead of the clock gives a
// negative age instead of wrapping to a huge one.
bool PeerDownload::IsSnubbed() const
{
    return int64_t(requester_.host_.NowSeconds()) - int64_t(lastPieceTime_) > int64_t(requester_.snubTime_);
}

double PeerDownload::PeerCompletion() const
{
    if (requester_.pieceCount_ == 0) return 1.0;
    return 1.0 - double(have_.Missing()) / double(requester_.pieceCount_);
}

void PeerDownload::SetInterested(bool interested)
{
    if (interested == interested_) return;
    interested_ = interested;
    if (interested)
        link_.SendInterested();
    else
        link_.SendNotInterested();
}

// A record already in the set is neither counted nor sent again. This keeps totalActive_ equal to
// what RemoveActive and LetGo will later subtract.
void PeerDownload::AddActive(const RequestRecord& record, bool queue)
{
    if (!active_.insert(record).second) return;
    ++requester_.totalActive_;
    if (queue)
        link_.QueueRequest(record.piece, record.begin, record.length);
    else
        link_.SendRequest(record.piece, record.begin, record.length);
}

void PeerDownload::RemoveActive(std::set<RequestRecord>::iterator record)
{
    active_.erase(record);
    --requester_.totalActive_;
}

void PeerDownload::Withdraw(const RequestRecord& record)
{
    if (!link_.DropQueuedRequest(record.piece, record.begin, record.length))
        link_.SendCancel(record.piece, record.begin, record.length);
}

// Divides the unrounded rate by the block size and rounds up. At 1,000,000 bytes per second and
// 16,384-byte blocks that is 61.04, so 62 requests, if the floor and ceiling allow it. Both limits
// are compared as doubles before the cast, so a huge rate cannot overflow the integer.
uint32_t PeerDownload::ComputeBacklog()
{
    const uint32_t floor = requester_.requestBacklog_;
    // The peer id is known once the handshake was accepted, before any
    // request can go out.
    const std::string& id = link_.GetPeerId();
    // The prefix holds a zero byte, so its length is passed explicitly; a compare that took it as
    // a C string would stop at that byte.
    const bool ownKind = id.size() >= sizeof kOwnPeerIdPrefix &&
                         id.compare(0, sizeof kOwnPeerIdPrefix, kOwnPeerIdPrefix, sizeof kOwnPeerIdPrefix) == 0;
    // A configured backlog above the usual maximum raises the ceiling with it, so the floor wins.
    const uint32_t ceiling = std::max(floor, ownKind ? kMaxBacklogOwnKind : kMaxBacklog);
    const double rate = std::max(0.0, rate_.GetRate(0));
    const double size = double(std::max<uint32_t>(requester_.requestSize_, 1));
    const double wanted = std::ceil(rate / size);
    if (wanted <= double(floor)) return floor;
    if (wanted >= double(ceiling)) return ceiling;
    return static_cast<uint32_t>(wanted);
}

void PeerDownload::GotBitfield(const Bitfield& bits)
{
    PieceRequester& r = requester_;
    // Only the pieces this bitfield adds count: a repeated one would raise
    // the picker's counts past what Disconnected takes back.
    const uint32_t length = std::min(bits.Length(), r.pieceCount_);
    for (uint32_t i = 0; i < length; ++i) {
        if (!bits.Test(i) || have_.Test(i)) continue;
        have_.Set(i);
        r.picker_.GotHave(i);
    }
    if (r.picker_.HasEveryPiece() && PeerIsSeed()) {
        r.host_.PeerLog("closing cuz i'm a seed and so is this guy");
        link_.Close();
        return;
    }
    if (r.host_.GetSettings().uploadOnly) return;
    // In the endgame interest rests on the blocks still outstanding in allRequests_, not on
    // whether the storage has blocks nobody has asked for.
    if (r.storage_.IsEndgame()) {
        for (const RequestRecord& record : r.allRequests_)
            if (have_.Test(record.piece)) {
                SetInterested(true);
                return;
            }
    }
    for (uint32_t i = 0; i < r.pieceCount_ && !interested_; ++i)
        if (WantsPiece(i)) SetInterested(true);
}

void PeerDownload::GotHave(uint32_t piece)
{
    PieceRequester& r = requester_;
    if (piece >= r.pieceCount_ || have_.Test(piece)) return;
    have_.Set(piece);
    r.picker_.GotHave(piece);
    if (r.picker_.HasEveryPiece() && PeerIsSeed()) {
        link_.Close();
        return;
    }
    if (r.storage_.IsEndgame()) {
        FixEndgame();
        return;
    }
    // An unchoked peer can be asked for the new piece at once. A choked one is only told of our
    // interest, and GotUnchoke starts the requests later.
    if (!r.storage_.HasInactiveRequests(piece) || r.host_.GetSettings().uploadOnly) return;
    if (!choked_)
        RequestMore({piece});
    else
        SetInterested(true);
}

void PeerDownload::GotUnchoke()
{
    if (!choked_) return;
    choked_ = false;
    if (interested_) RequestMore({});
}

void PeerDownload::GotChoke()
{
    if (choked_) return;
    choked_ = true;
    LetGo();
}

// Takes back the picker counts that the haves and bitfields added. Clearing each bit as it goes
// makes a second call harmless: no count is lowered twice, and LetGo returns at once on an empty
// set.
void PeerDownload::Disconnected()
{
    for (uint32_t i = 0; i < requester_.pieceCount_; ++i)
        if (have_.Test(i)) {
            requester_.picker_.LostHave(i);
            have_.Clear(i);
        }
    LetGo();
}

// Fills the peer's backlog, trying the hinted pieces from the back of the list before asking the
// picker. It stops at the backlog, at the limit shared by all peers, or when no block can be had.
void PeerDownload::RequestMore(std::vector<uint32_t> hints)
{
    PieceRequester& r = requester_;
    if (link_.IsClosed()) return;
    if (r.host_.GetSettings().uploadOnly) {
        SetInterested(false);
        return;
    }
    backlog_ = ComputeBacklog();
    if (active_.size() >= backlog_ || r.totalActive_ >= r.maxRequests_) return;
    if (r.storage_.IsEndgame()) {
        FixEndgame();
        return;
    }

    std::vector<uint32_t> usedUp;
    while (active_.size() < backlog_ && r.totalActive_ < r.maxRequests_) {
        int32_t piece = -1;
        while (!hints.empty() && piece < 0) {
            const uint32_t hint = hints.back();
            hints.pop_back();
            if (WantsPiece(hint)) piece = int32_t(hint);
        }
        if (piece < 0) piece = r.picker_.Next(*this, PeerIsSeed());
        if (piece < 0) break;
        SetInterested(true);
        lastPiece_ = piece;
        const uint32_t index = uint32_t(piece);
        const BlockRequest block = r.storage_.NewRequest(index);
        if (block.length == 0) break;
        r.picker_.Requested(index, PeerIsSeed());
        AddActive({index, block.begin, block.length}, true);
        if (!r.storage_.HasInactiveRequests(index)) usedUp.push_back(index);
    }

    // The checks above left room for at least one request, so an empty set here means the peer has
    // nothing we can ask for now.
    if (active_.empty()) SetInterested(false);

    // Taking the last free block of a piece may leave idle peers interested for no reason. Those
    // holding such a piece are put to the picker again: they lose interest if it finds nothing,
    // otherwise the find is only remembered and no request goes out.
    if (!usedUp.empty()) {
        for (PeerDownload* d : r.Downloads()) {
            if (!d->active_.empty() || !d->interested_) continue;
            if (d->lastPiece_ >= 0 && r.storage_.HasInactiveRequests(uint32_t(d->lastPiece_))) continue;
            const bool hasUsedUp = std::any_of(usedUp.begin(), usedUp.end(),
                                               [d](uint32_t piece) { return d->have_.Test(piece); });
            if (!hasUsedUp) continue;
            const int32_t next = r.picker_.Next(*d, d->PeerIsSeed());
            if (next < 0)
                d->SetInterested(false);
            else
                d->lastPiece_ = next;
        }
    }

    // The requests just made may have started the endgame. All peers' active blocks are gathered
    // before the first FixEndgame, because each call picks from the whole set.
    if (r.storage_.IsEndgame()) {
        const std::vector<PeerDownload*> all = r.Downloads();
        for (PeerDownload* d : all) r.allRequests_.insert(d->active_.begin(), d->active_.end());
        for (PeerDownload* d : all) d->FixEndgame();
    }
}

// Asks this peer for outstanding blocks that it has and has not been asked for, so several peers
// may be fetching the same block. The order is shuffled so that peers do not all start with the
// same ones.
void PeerDownload::FixEndgame()
{
    PieceRequester& r = requester_;
    std::vector<RequestRecord> want;
    for (const RequestRecord& record : r.allRequests_)
        if (have_.Test(record.piece) && active_.count(record) == 0) want.push_back(record);
    if (interested_ && active_.empty() && want.empty()) {
        SetInterested(false);
        return;
    }
    if (!want.empty()) SetInterested(true);
    if (choked_ || link_.IsClosed()) return;
    std::vector<uint32_t> order = MakeIndexList(uint32_t(want.size()));
    Shuffle(order);
    // Signed, because the active set may be larger than the settings' backlog after normal
    // running: 10 allowed with 62 active gives -52, which becomes 0 new requests rather than a
    // huge unsigned number.
    const int64_t roomHere = int64_t(r.requestBacklog_) - int64_t(active_.size());
    const int64_t roomAll = int64_t(r.maxRequests_) - int64_t(r.totalActive_);
    const std::size_t n = std::size_t(std::max<int64_t>(0, std::min(roomHere, roomAll)));
    for (std::size_t k = 0; k < order.size() && k < n; ++k) AddActive(want[order[k]], false);
}

bool PeerDownload::GotPiece(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length)
{
    PieceRequester& r = requester_;
    lastPieceTime_ = r.host_.NowSeconds();
    const RequestRecord record{piece, begin, length};
    // Only an exact match of piece, begin and length is accepted; any other block stops here,
    // before the meters and the storage, though it has already renewed lastPieceTime_.
    const auto found = active_.find(record);
    if (found == active_.end()) return false;

    rate_.Update(length);
    if (r.meters_.progress) r.meters_.progress->Add(length);
    if (r.meters_.download) r.meters_.download->Update(length);
    if (r.meters_.peerDownload) r.meters_.peerDownload->Update(length);
    if (r.meters_.localDownload && link_.IsLocalPeer()) r.meters_.localDownload->Update(length);
    if (r.meters_.fastDownload && r.host_.GetProfile() == 2) r.meters_.fastDownload->Update(length);

    RemoveActive(found);
    // Must precede the FixEndgame calls below, or other peers would be asked for the block that
    // has just arrived.
    if (r.storage_.IsEndgame()) r.allRequests_.erase(record);

    const bool ok = r.storage_.PieceCameIn(piece, begin, data, length, false);
    if (ok) {
        if (r.storage_.NeedsRestart()) return false;
        const bool complete = r.storage_.HavePiece(piece);
        if (complete) r.picker_.Complete(piece);
        if (r.storage_.IsEndgame()) {
            // Other peers asked for the same block have it withdrawn and the freed slot refilled.
            // Choked peers only have their interest checked again.
            for (PeerDownload* d : r.Downloads()) {
                if (d == this || !d->interested_) continue;
                if (d->choked_) {
                    d->FixEndgame();
                    continue;
                }
                const auto same = d->active_.find(record);
                if (same == d->active_.end()) continue;
                d->RemoveActive(same);
                d->Withdraw(record);
                d->FixEndgame();
            }
        }
        RequestMore({});
        if (r.picker_.HasEveryPiece())
            for (PeerDownload* d : r.Downloads())
                if (d->PeerIsSeed()) d->link_.Close();
        return complete;
    }

    if (r.storage_.NeedsRestart()) return false;
    // A storage I/O error is not the peer's doing and does not count against it.
    if (!r.storage_.HasIOError()) ++badPieces_;
    if (r.storage_.IsEndgame()) {
        r.TakeIntoEndgame(piece);
        for (PeerDownload* d : r.Downloads()) d->FixEndgame();
        return false;
    }
    r.picker_.Bump(piece);
    for (PeerDownload* d : r.ShuffledUnchoked(nullptr)) d->RequestMore({piece});
    return false;
}

// Gives up all blocks asked of this peer. In the endgame they stay in allRequests_, where
// FixEndgame can find them for other peers, so the storage is not told.
void PeerDownload::LetGo()
{
    PieceRequester& r = requester_;
    if (active_.empty()) return;
    // Queued requests must not reach a peer that choked us or is gone.
    link_.DropQueuedRequests();
    // Lowered before the other peers are asked, so that the freed slots count as room under the
    // shared limit.
    r.totalActive_ -= uint32_t(active_.size());
    if (r.storage_.IsEndgame()) {
        active_.clear();
        return;
    }
    // Holds each affected piece once, however many of its blocks were lost. All blocks go back to
    // the storage before any other peer requests, so the hints find them free.
    std::vector<uint32_t> lost;
    for (const RequestRecord& record : active_) {
        r.storage_.RequestLost(record.piece, record.begin, record.length);
        if (std::find(lost.begin(), lost.end(), record.piece) == lost.end()) lost.push_back(record.piece);
    }
    active_.clear();
    for (PeerDownload* d : r.ShuffledUnchoked(this)) d->RequestMore(lost);
    const bool uploadOnly = r.host_.GetSettings().uploadOnly != 0;
    // Choked peers cannot take over the blocks yet, but those that had lost interest must hear
    // that we want something from them again.
    for (PeerDownload* d : r.Downloads()) {
        if (d == this || !d->choked_ || d->interested_ || uploadOnly) continue;
        const bool wanted =
            std::any_of(lost.begin(), lost.end(), [d](uint32_t piece) { return d->WantsPiece(piece); });
        if (wanted) d->SetInterested(true);
    }
}

}  // namespace Corvalde::Downloader
