/*
 * Chooses pieces by rarity from lists that are updated as peers come and go. haveCount_, buckets_
 * and positionInBucket_ describe one placement and must change together: the count names a piece's
 * bucket, the position its slot there. Next does not mark the piece it returns as started; that
 * takes a call to Requested, after which Next prefers the piece until Complete removes it.
 * Priority pieces stay invisible to Next until MergePendingPriority has run.
 */
#include "PiecePicker.h"

#include <algorithm>

#include "DownloaderRandom.h"

namespace Corvalde::Downloader {

// All pieces start in bucket 0, and positionInBucket_ is right from the start because it is built
// from the same index list as that bucket.
PiecePicker::PiecePicker(uint32_t pieceCount, int32_t rarestFirstCutoff)
    : scrambled_(MakeIndexList(pieceCount)),
      pieceCount_(static_cast<int32_t>(pieceCount)),
      rarestFirstCutoff_(rarestFirstCutoff),
      buckets_(1, MakeIndexList(pieceCount)),
      positionInBucket_(MakeIndexList(pieceCount)),
      haveCount_(pieceCount, 0),
      inPriority_(pieceCount, false),
      inPending_(pieceCount, false)
{
    // A Fisher-Yates shuffle: entry i changes places with one of the entries 0 to i, possibly
    // itself.
    for (uint32_t i = 1; i < pieceCount; ++i) std::swap(scrambled_[i], scrambled_[RandomBelow(i + 1)]);
}

// Fills the gap with the bucket's last piece, which avoids moving the rest: taking 4 out of {4, 7,
// 9} leaves {9, 7} and gives 9 position 0. The removed piece keeps a stale position until the
// caller places it again.
void PiecePicker::RemoveFromBucket(uint32_t piece, uint32_t bucket)
{
    std::vector<uint32_t>& from = buckets_[bucket];
    const uint32_t position = positionInBucket_[piece];
    const uint32_t last = from.back();
    from[position] = last;
    positionInBucket_[last] = position;
    from.pop_back();
}

void PiecePicker::ShiftOver(uint32_t piece, uint32_t from, uint32_t to)
{
    RemoveFromBucket(piece, from);
    std::vector<uint32_t>& target = buckets_[to];
    const uint32_t size = static_cast<uint32_t>(target.size());
    // One more outcome than there are pieces, so the end is a possible slot too. For {5, 6} and p
    // = 0, piece 5 moves to the end and the result is {piece, 6, 5}.
    const uint32_t p = RandomBelow(size + 1);
    if (p == size) {
        positionInBucket_[piece] = size;
        target.push_back(piece);
        return;
    }
    const uint32_t moved = target[p];
    positionInBucket_[moved] = size;
    target.push_back(moved);
    target[p] = piece;
    positionInBucket_[piece] = p;
}

void PiecePicker::GotHave(uint32_t piece)
{
    if (!InRange(piece) || haveCount_[piece] < 0) return;
    const uint32_t n = static_cast<uint32_t>(haveCount_[piece]);
    // Counts rise by one at a time, so one new bucket is enough; it must exist before ShiftOver
    // refers to it.
    if (n + 1 == buckets_.size()) buckets_.emplace_back();
    haveCount_[piece] = static_cast<int32_t>(n + 1);
    ShiftOver(piece, n, n + 1);
}

void PiecePicker::LostHave(uint32_t piece)
{
    // A count of 0 stays as it is, since there is no bucket below it.
    if (!InRange(piece) || haveCount_[piece] <= 0) return;
    const uint32_t n = static_cast<uint32_t>(haveCount_[piece]);
    haveCount_[piece] = static_cast<int32_t>(n - 1);
    ShiftOver(piece, n, n - 1);
}

void PiecePicker::Requested(uint32_t piece, bool seed)
{
    if (!InRange(piece)) return;
    if (std::find(started_.begin(), started_.end(), piece) == started_.end()) started_.push_back(piece);
    if (seed && std::find(seedStarted_.begin(), seedStarted_.end(), piece) == seedStarted_.end())
        seedStarted_.push_back(piece);
}

void PiecePicker::Complete(uint32_t piece)
{
    if (!InRange(piece) || haveCount_[piece] < 0) return;
    ++numGot_;
    // Has to run before the count becomes -1, because the count is what names the bucket.
    RemoveFromBucket(piece, static_cast<uint32_t>(haveCount_[piece]));
    haveCount_[piece] = -1;
    for (std::vector<uint32_t>* list : {&started_, &seedStarted_}) {
        const auto found = std::find(list->begin(), list->end(), piece);
        if (found != list->end()) list->erase(found);
    }
}

void PiecePicker::Uncomplete(uint32_t piece)
{
    if (!InRange(piece) || haveCount_[piece] >= 0) return;
    const uint32_t last = static_cast<uint32_t>(buckets_.size() - 1);
    haveCount_[piece] = static_cast<int32_t>(last);
    positionInBucket_[piece] = static_cast<uint32_t>(buckets_[last].size());
    buckets_[last].push_back(piece);
    GotHave(piece);
    --numGot_;
}

// Moves the piece to the end of its bucket, so that Next reaches it after the others of equal
// count. Order is kept here, so every position from the gap onward is rewritten.
void PiecePicker::Bump(uint32_t piece)
{
    if (!InRange(piece) || haveCount_[piece] < 0) return;
    std::vector<uint32_t>& bucket = buckets_[static_cast<uint32_t>(haveCount_[piece])];
    const uint32_t position = positionInBucket_[piece];
    bucket.erase(bucket.begin() + position);
    bucket.push_back(piece);
    for (uint32_t i = position; i < bucket.size(); ++i) positionInBucket_[bucket[i]] = i;
}

int32_t PiecePicker::Next(const PieceWanted& wanted, bool seed)
{
    constexpr int32_t kNoBest = 1 << 30;
    int32_t best = kNoBest;
    std::vector<uint32_t> candidates;
    for (const uint32_t i : seed ? seedStarted_ : started_) {
        if (!wanted.WantsPiece(i)) continue;
        // A lower count starts the list anew and an equal one joins it, leaving only the rarest
        // started pieces for the random choice.
        if (haveCount_[i] < best) {
            candidates.assign(1, i);
            best = haveCount_[i];
        } else if (haveCount_[i] == best) {
            candidates.push_back(i);
        }
    }
    if (!candidates.empty()) return static_cast<int32_t>(RandomElement(candidates));

    // In this phase neither priority nor rarity is looked at. scrambled_ also holds complete
    // pieces, so WantsPiece has to turn those down.
    if (numGot_ < rarestFirstCutoff_) {
        for (const uint32_t i : scrambled_)
            if (wanted.WantsPiece(i)) return static_cast<int32_t>(i);
        return -1;
    }

    if (!priorityExhausted_) {
        for (const auto& [sequence, piece] : priority_)
            if (wanted.WantsPiece(piece)) return static_cast<int32_t>(piece);
        priorityExhausted_ = true;
    }

    // No started piece qualified, so best is still kNoBest and the number of buckets ends the
    // loop.
    for (std::size_t n = 1; n < static_cast<std::size_t>(best) && n < buckets_.size(); ++n)
        for (const uint32_t i : buckets_[n])
            if (wanted.WantsPiece(i)) return static_cast<int32_t>(i);
    return -1;
}

void PiecePicker::AddPriority(uint32_t piece)
{
    if (!InRange(piece) || inPending_[piece]) return;
    inPending_[piece] = true;
    // The map is only ever cleared as a whole, so its size is the next free key and keys follow
    // the order of adding.
    pendingPriority_[static_cast<uint32_t>(pendingPriority_.size())] = piece;
}

void PiecePicker::MergePendingPriority()
{
    if (pendingPriority_.empty()) return;
    // Walks backwards, so the latest addition comes first: 3, 5, 7 are appended as 7, 5, 3, behind
    // what priority_ already holds. A piece already there keeps its place.
    for (auto entry = pendingPriority_.rbegin(); entry != pendingPriority_.rend(); ++entry) {
        const uint32_t piece = entry->second;
        inPending_[piece] = false;
        if (inPriority_[piece]) continue;
        inPriority_[piece] = true;
        priority_[static_cast<uint32_t>(priority_.size())] = piece;
    }
    pendingPriority_.clear();
    priorityExhausted_ = false;
}

}  // namespace Corvalde::Downloader
