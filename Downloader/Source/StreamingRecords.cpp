// What a session does with the streaming bridge's records.
//
// 1. A record names a range of one streamed file; its pieces are handed on
//    only once a later record of the same kind has moved past them, since
//    the layer may still be working on the last piece of a range.
// 2. A requested range raises its pieces' priority (pending until the
//    bridge merges a burst of requests).
// 3. A stored range lets the session take a piece it lacks from the
//    layer's storage, but only after the piece's SHA-1 matched: the piece
//    is marked as stored, so nothing else would check it. A piece that
//    fails is left missing for peers and the HTTP source.
// 4. Every step that touches the wrapper or the picker runs under the
//    session lock.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Hash.h"
#include "PiecePicker.h"
#include "PieceRequester.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "Streaming/Streaming.h"

namespace Corvalde::Downloader {

namespace {

// Read flag 2 of the streaming layer: blocks not stored yet read as zeros
// instead of being fetched.
constexpr uint32_t kReadStoredOnly = 2;

// A piece read from the layer before all its blocks arrived holds a block
// of zeros; such a piece is not yet complete rather than bad.
bool HasZeroBlock(const std::vector<uint8_t>& data)
{
    const std::size_t block = Streaming::kStreamingBlockSize;
    for (std::size_t at = 0; at < data.size(); at += block) {
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + block));
        if (std::all_of(begin, end, [](uint8_t byte) { return byte == 0; })) return true;
    }
    return false;
}

std::string PieceListText(const std::vector<uint32_t>& pieces)
{
    std::string text;
    for (uint32_t piece : pieces) {
        if (!text.empty()) text += ',';
        text += std::to_string(piece);
    }
    return text;
}

}  // namespace

void BitTorrentSession::MergeStreamingPriorities()
{
    if (picker_ == nullptr || picker_->GetPendingPriority().empty()) return;
    const std::size_t pending = picker_->GetPendingPriority().size();
    picker_->MergePendingPriority();
    PeerLog(logPrefix_ + "streaming: merged " + std::to_string(pending) + " requested pieces into the priorities (" +
            std::to_string(picker_->GetPriority().size()) + " in all)");
}

void BitTorrentSession::ServeStreamingRecord(const StreamingBridgeRecord& record, int64_t& lastPiece)
{
    std::vector<uint32_t> work;
    {
        std::lock_guard lock(sessionLock_);
        if (storageWrapper_ == nullptr || picker_ == nullptr) return;
        for (uint32_t piece : storageWrapper_->FilePieces(record.handle, record.offset, record.length)) {
            if (int64_t(piece) == lastPiece) continue;
            if (lastPiece >= 0 && !storageWrapper_->HavePiece(static_cast<uint32_t>(lastPiece)))
                work.push_back(static_cast<uint32_t>(lastPiece));
            lastPiece = piece;
        }
        if (record.kind == kStreamingRangeRequested) {
            for (uint32_t piece : work)
                picker_->AddPriority(piece);
            if (!work.empty()) PeerLog(logPrefix_ + "streaming: requested pieces " + PieceListText(work));
            return;
        }
    }
    for (uint32_t piece : work) {
        std::lock_guard lock(sessionLock_);
        if (storageWrapper_->HavePiece(piece)) continue;
        const uint32_t length = storageWrapper_->GetPieceLength(piece);
        std::vector<uint8_t> data(length);
        if (storageWrapper_->ReadPieceInto(piece, data.data(), 0, length, kReadStoredOnly) < 0) continue;
        uint8_t digest[Hash::SHA1::kDigestSize];
        Hash::SHA1::Compute(digest, data.data(), data.size());
        if (std::memcmp(digest, pieceHashes_.data() + std::size_t(piece) * Hash::SHA1::kDigestSize,
                        Hash::SHA1::kDigestSize) != 0) {
            if (HasZeroBlock(data)) continue;
            if (statistics_ != nullptr) statistics_->streamingBadPieces += 1;
            PeerLog(logPrefix_ + "streaming: piece " + std::to_string(piece) +
                    " from the streaming layer failed its check; fetching it elsewhere");
            continue;
        }
        storageWrapper_->SetSource(kSourceStreaming);
        if (requester_ != nullptr) requester_->AddProgressBytes(length);
        if (!storageWrapper_->HavePiece(piece) && storageWrapper_->PieceCameIn(piece, 0, data.data(), length, true))
            picker_->Complete(piece);
        storageWrapper_->SetSource(kSourcePeer);
    }
}

}  // namespace Corvalde::Downloader
