// Which piece to ask a peer for next.
//
// 1. Every incomplete piece sits in the bucket of its have count (how many
//    connected peers have it); a complete piece sits in none and counts -1.
//    A piece that changes bucket lands at a random place in the new one:
//    that is the tie-break among pieces of equal rarity.
// 2. Next prefers, in order: a started piece of the lowest count, the fixed
//    random order while fewer than the cutoff pieces are complete, the
//    streaming layer's priority pieces, then the lowest non-empty bucket
//    above 0. A piece nobody has is never picked from the buckets.
// 3. Indices out of range and complete pieces change nothing in GotHave,
//    LostHave, Requested, Bump, Complete and Uncomplete: a piece can become
//    complete through another source between a request and its answer.
// 4. No lock: every call runs on the session's thread under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace Corvalde::Downloader {

// The per-peer test of Next: the peer has the piece and the storage still
// has blocks of it to request.
class PieceWanted {
public:
    virtual bool WantsPiece(uint32_t piece) const = 0;

protected:
    ~PieceWanted() = default;
};

class PiecePicker {
public:
    PiecePicker(uint32_t pieceCount, int32_t rarestFirstCutoff);

    void GotHave(uint32_t piece);
    void LostHave(uint32_t piece);
    void Requested(uint32_t piece, bool seed);
    void Complete(uint32_t piece);
    void Uncomplete(uint32_t piece);
    void Bump(uint32_t piece);
    // A piece index, or -1 when the peer has nothing we want.
    int32_t Next(const PieceWanted& wanted, bool seed);

    void AddPriority(uint32_t piece);
    void MergePendingPriority();

    // What the HTTP piece source reads of the picker.
    std::vector<uint32_t> GetStartedPieces() const { return started_; }
    bool IsWorkingOnStarted() const { return !started_.empty(); }
    const std::vector<uint32_t>& GetPieceList() const { return scrambled_; }

    bool HasEveryPiece() const { return numGot_ == pieceCount_; }
    uint32_t GetPieceCount() const { return static_cast<uint32_t>(pieceCount_); }
    int32_t GetNumGot() const { return numGot_; }
    bool IsComplete(uint32_t piece) const { return InRange(piece) && haveCount_[piece] < 0; }
    // -1 for a complete piece or an index out of range.
    int32_t GetHaveCount(uint32_t piece) const { return InRange(piece) ? haveCount_[piece] : -1; }
    const std::vector<std::vector<uint32_t>>& GetBuckets() const { return buckets_; }
    const std::vector<uint32_t>& GetPositions() const { return positionInBucket_; }
    const std::vector<uint32_t>& GetSeedStarted() const { return seedStarted_; }
    const std::map<uint32_t, uint32_t>& GetPriority() const { return priority_; }
    const std::map<uint32_t, uint32_t>& GetPendingPriority() const { return pendingPriority_; }
    bool IsPriorityExhausted() const { return priorityExhausted_; }

private:
    bool InRange(uint32_t piece) const { return piece < static_cast<uint32_t>(pieceCount_); }
    void RemoveFromBucket(uint32_t piece, uint32_t bucket);
    void ShiftOver(uint32_t piece, uint32_t from, uint32_t to);

    std::vector<uint32_t> scrambled_;
    int32_t pieceCount_ = 0;
    int32_t rarestFirstCutoff_ = 0;
    int32_t numGot_ = 0;
    std::vector<std::vector<uint32_t>> buckets_;
    std::vector<uint32_t> positionInBucket_;
    std::vector<int32_t> haveCount_;
    std::vector<uint32_t> started_;
    std::vector<uint32_t> seedStarted_;
    std::map<uint32_t, uint32_t> priority_;
    std::map<uint32_t, uint32_t> pendingPriority_;
    // Membership of the two maps, so that AddPriority and the merge test a
    // piece without a walk.
    std::vector<bool> inPriority_;
    std::vector<bool> inPending_;
    bool priorityExhausted_ = true;
};

}  // namespace Corvalde::Downloader
