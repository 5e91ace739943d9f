/*
 * Turns a peer's interest, request and cancel messages into changes of a queue, and the queue into
 * piece messages. A request is validated, queued and then offered to the sending loop in Flushed,
 * which stops as soon as the connection is no longer flushed and leaves the rest for a later call.
 * Choking empties the queue, so after an unchoke nothing goes out until the peer asks again.
 */
#include "Upload.h"

#include <algorithm>
#include <vector>

#include "ChokerNotes.h"
#include "PeerConnection.h"
#include "StorageWrapper.h"

namespace Corvalde::Downloader {

Upload::Upload(PeerConnection& connection, ChokerNotes& choker, StorageWrapper& storage, uint32_t maxSliceLength,
               double maxRatePeriod, double fudge)
    : connection_(connection), choker_(choker), storage_(storage), maxSliceLength_(maxSliceLength),
      measure_(maxRatePeriod, fudge)
{
}

void Upload::GotInterested()
{
    if (interested_) return;
    interested_ = true;
    choker_.InterestChanged(connection_);
}

// The queue is emptied before the choker hears of the change, so it never sees waiting requests
// from an uninterested peer.
void Upload::GotNotInterested()
{
    if (!interested_) return;
    interested_ = false;
    queue_.clear();
    choker_.InterestChanged(connection_);
}

void Upload::GotRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    if (!interested_) return connection_.CloseFor("request from a peer that is not interested");
    if (length > maxSliceLength_) return connection_.CloseFor("request too long: " + std::to_string(length));
    // 64 bits: begin + length must not wrap back into the piece.
    if (length == 0 || uint64_t(begin) + length > storage_.GetPieceLength(index))
        return connection_.CloseFor("request outside its piece: " + std::to_string(index) + "," +
                                    std::to_string(begin) + "," + std::to_string(length));
    // Tested after the validation, so a malformed request closes the connection even while the
    // peer is choked.
    if (choked_) return;
    if (queue_.size() >= kMaxUploadQueue) {
        if (!reportedFull_) connection_.Log("request queue full, dropping requests");
        reportedFull_ = true;
        return;
    }
    queue_.push_back({index, begin, length});
    // Measured before Flushed drains the queue, so a request that is served at once still counts
    // as a length of 1.
    maxQueue_ = std::max(maxQueue_, static_cast<uint32_t>(queue_.size()));
    Flushed();
}

// Removes every queued copy of exactly this block; a request that merely overlaps it stays, and a
// block already sent is not affected.
void Upload::GotCancel(uint32_t index, uint32_t begin, uint32_t length)
{
    queue_.erase(std::remove(queue_.begin(), queue_.end(), Entry{index, begin, length}), queue_.end());
}

void Upload::Choke()
{
    if (choked_) return;
    choked_ = true;
    queue_.clear();
    connection_.SendChoke();
}

void Upload::Unchoke()
{
    if (!choked_) return;
    choked_ = false;
    connection_.SendUnchoke();
}

void Upload::Flushed()
{
    std::vector<uint8_t> block;
    while (!queue_.empty() && connection_.IsFlushed()) {
        // Copied, because pop_front destroys the element.
        const Entry entry = queue_.front();
        queue_.pop_front();
        block.resize(entry.length);
        // A block that cannot be read is dropped without an answer and is not counted in the rate.
        if (!storage_.GetPiece(entry.index, entry.begin, entry.length, block.data())) continue;
        measure_.Update(entry.length);
        connection_.SendPiece(entry.index, entry.begin, block.data(), entry.length);
    }
}

}  // namespace Corvalde::Downloader
