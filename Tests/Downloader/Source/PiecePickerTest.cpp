/*
 * Checks PiecePicker, which keeps missing pieces in buckets by the number of peers that have them
 * and picks the next piece to ask for. A long random run applies the operations to the picker and
 * to a plain counter, and Mismatch compares the two after each step. A table of small cases then
 * covers the picking rules one by one: the scrambled early order, started pieces, rarity and
 * priority. Picks draw on a shared random source, so the tests seed it before they build a picker,
 * which makes a run repeatable.
 */
#include "PiecePicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DownloaderRandom.h"
#include "RequesterRig.h"

namespace Corvalde::Downloader {
namespace {

// Answers the picker from a set that a case can change between two calls of Next. It knows nothing
// of counts or completion.
struct SetWanted : PieceWanted {
    std::set<uint32_t> pieces;
    bool WantsPiece(uint32_t piece) const override { return pieces.count(piece) != 0; }
};

// A plain counter beside the picker: what its buckets must say.
struct ReferenceCounts {
    // A count of -1 marks a complete piece. The one bucket at the start is for count 0, and a
    // count always stays below the number of buckets.
    explicit ReferenceCounts(uint32_t n) : counts(n, 0) {}
    std::vector<int32_t> counts;
    std::size_t buckets = 1;

    void GotHave(uint32_t i)
    {
        // A complete piece keeps its -1. A bucket is added when the piece sits in the last one:
        // with one bucket, a piece at 0 makes it two and moves to 1.
        if (i >= counts.size() || counts[i] < 0) return;
        if (std::size_t(counts[i]) + 1 == buckets) ++buckets;
        ++counts[i];
    }
    void LostHave(uint32_t i)
    {
        // The count stops at 0, and the test for more than 0 also passes over complete pieces.
        // Buckets are never taken away, even when the last one is empty.
        if (i < counts.size() && counts[i] > 0) --counts[i];
    }
    void Complete(uint32_t i)
    {
        if (i < counts.size()) counts[i] = -1;
    }
    void Uncomplete(uint32_t i)
    {
        // Works only on a complete piece, whose former count is gone. The piece gets a new last
        // bucket: with 4 buckets, for counts 0 to 3, it takes count 4 and there are then 5.
        if (i >= counts.size() || counts[i] >= 0) return;
        counts[i] = int32_t(buckets);
        ++buckets;
    }
};

// Every bucket holds exactly the pieces of its count, and every position
// points back at its piece. Empty when they do; plain comparisons, as this
// runs after each of a million operations.
std::string Mismatch(const PiecePicker& picker, const ReferenceCounts& ref)
{
    const auto& buckets = picker.GetBuckets();
    if (buckets.size() != ref.buckets) return "bucket count " + std::to_string(buckets.size());
    // Here -1 means found in no bucket. A complete piece has the count -1 too, so the last loop
    // catches both a complete piece left in a bucket and a missing piece that is in none.
    std::vector<int32_t> seen(ref.counts.size(), -1);
    for (std::size_t b = 0; b < buckets.size(); ++b) {
        for (std::size_t p = 0; p < buckets[b].size(); ++p) {
            const uint32_t piece = buckets[b][p];
            // The bound is tested first, because the piece is then used as an index. A second
            // sighting counts as stray too, so no piece can be in two buckets.
            if (piece >= ref.counts.size() || seen[piece] != -1) return "stray piece " + std::to_string(piece);
            seen[piece] = int32_t(b);
            if (picker.GetPositions()[piece] != p) return "position of piece " + std::to_string(piece);
        }
    }
    for (uint32_t i = 0; i < ref.counts.size(); ++i)
        if (picker.GetHaveCount(i) != ref.counts[i] || seen[i] != ref.counts[i])
            return "count of piece " + std::to_string(i) + ": " + std::to_string(picker.GetHaveCount(i)) +
                   " in bucket " + std::to_string(seen[i]) + ", expected " + std::to_string(ref.counts[i]);
    return {};
}

// The picker's own operations mixed with bitfields (some repeated, some
// overlapping) and disconnects of peers through a requester over a real
// storage wrapper.
TEST(DownloaderPicker, RandomOperationsKeepBucketsAndCountsExact)
{
    constexpr uint32_t kPeers = 4;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        // The seed fixes the whole run, so the seed and the operation in a failure message are
        // enough to find it again.
        SeedRandomForTesting(seed);
        const uint32_t n = 1 + RandomBelow(300);
        Testing::RequesterRig rig(n, 64, 64);
        rig.host.settings.pickerParameter = RandomBelow(6);
        rig.Start();
        PiecePicker& picker = *rig.picker;
        ReferenceCounts ref(n);
        std::vector<Testing::RigPeer*> peers;
        // What each peer announced through its download. The direct haves and losses below belong
        // to no peer, so a count can differ from what these sets add up to, and a disconnect may
        // meet a count that is already 0.
        std::vector<std::set<uint32_t>> peerHave(kPeers);
        for (uint32_t k = 0; k < kPeers; ++k) peers.push_back(&rig.AddPeer({}));
        // AddPeer with no list gives every piece.
        for (uint32_t k = 0; k < kPeers; ++k)
            for (uint32_t i = 0; i < n; ++i) {
                peerHave[k].insert(i);
                ref.GotHave(i);
            }
        SetWanted wanted;
        for (int op = 0; op < 5000; ++op) {
            // Some indices lie beyond the pieces: they must change nothing.
            const uint32_t i = RandomBelow(n + 2);
            // The bounds below add up: 30 of 100 operations are haves, 55 - 30 = 25 are losses and
            // 60 - 55 = 5 are completions.
            const uint32_t kind = RandomBelow(100);
            const uint32_t k = RandomBelow(kPeers);
            // A lambda, because the text is needed only when an assertion fails.
            const auto where = [&] { return "seed " + std::to_string(seed) + " op " + std::to_string(op); };
            if (kind < 30) {
                picker.GotHave(i);
                ref.GotHave(i);
            } else if (kind < 55) {
                picker.LostHave(i);
                ref.LostHave(i);
            } else if (kind < 60) {
                picker.Complete(i);
                ref.Complete(i);
            } else if (kind < 63) {
                picker.Uncomplete(i);
                ref.Uncomplete(i);
            } else if (kind < 68) {
                picker.Bump(i);
                // A complete or unknown piece has no bucket to look in. The others must now be
                // last in the bucket of their unchanged count.
                if (i < n && ref.counts[i] >= 0) {
                    const auto& bucket = picker.GetBuckets()[std::size_t(ref.counts[i])];
                    ASSERT_EQ(bucket.back(), i) << where();
                }
            } else if (kind < 72) {
                picker.Requested(i, RandomBelow(2) == 1);
            } else if (kind < 82) {
                // A bitfield again: a random part of what the peer has plus
                // a few new pieces.
                Bitfield bits(n);
                for (const uint32_t piece : peerHave[k])
                    if (RandomBelow(2)) bits.Set(piece);
                for (uint32_t extra = RandomBelow(4); extra > 0; --extra) bits.Set(RandomBelow(n));
                // insert tells whether the piece is new to this peer, and only then does the count
                // rise. For a peer with {1, 2}, a bitfield of {2, 5} raises piece 5 alone, and
                // piece 1 is not taken away.
                for (uint32_t piece = 0; piece < n; ++piece)
                    if (bits.Test(piece) && peerHave[k].insert(piece).second) ref.GotHave(piece);
                peers[k]->download->GotBitfield(bits);
            } else if (kind < 85) {
                // The reference takes one have off each piece of the peer before the set is
                // cleared. The pointer is then replaced, because the old download has been
                // removed, and the new peer starts with piece 0 alone.
                peers[k]->download->Disconnected();
                for (const uint32_t piece : peerHave[k]) ref.LostHave(piece);
                peerHave[k].clear();
                rig.requester->RemoveDownload(*peers[k]->download);
                peers[k] = &rig.AddPeer({0});
                peerHave[k] = {0};
                ref.GotHave(0);
            } else if (kind < 92) {
                const int32_t next = picker.Next(*peers[k]->download, RandomBelow(2) == 1);
                if (next >= 0) {
                    // A pick must be a piece this peer has, with blocks still to be asked for. A
                    // negative result means there is none.
                    ASSERT_EQ(peerHave[k].count(uint32_t(next)), 1u) << where();
                    ASSERT_TRUE(rig.wrapper->HasInactiveRequests(uint32_t(next))) << where();
                }
            } else {
                if (i < n) {
                    // Toggles the piece: insert fails when it is already wanted, and then it is
                    // erased.
                    if (!wanted.pieces.insert(i).second) wanted.pieces.erase(i);
                }
                const int32_t next = picker.Next(wanted, RandomBelow(2) == 1);
                if (next >= 0) {
                    ASSERT_TRUE(wanted.WantsPiece(uint32_t(next))) << where();
                }
            }
            // Runs after picks and out-of-range calls too, so a change they should not make shows
            // at once.
            const std::string mismatch = Mismatch(picker, ref);
            ASSERT_EQ(mismatch, "") << where();
        }
    }
}

// A picker of 8 pieces with the counts given (-1 complete) and the pieces
// given started.
struct PickerSetup {
    std::vector<int32_t> counts;
    std::vector<uint32_t> started;
    // Below this number of complete pieces, picks follow the scrambled order; 0 leaves that phase
    // out.
    int32_t cutoff = 0;
};

PiecePicker Build(const PickerSetup& setup)
{
    PiecePicker picker(uint32_t(setup.counts.size()), setup.cutoff);
    for (uint32_t i = 0; i < setup.counts.size(); ++i) {
        // A count of 3 takes three haves. A negative count skips the loop and completes the piece
        // instead.
        for (int32_t k = 0; k < setup.counts[i]; ++k) picker.GotHave(i);
        if (setup.counts[i] < 0) picker.Complete(i);
    }
    for (const uint32_t i : setup.started) picker.Requested(i, false);
    return picker;
}

struct PickerCase {
    const char* name;
    std::function<void()> check;
};

TEST(DownloaderPicker, EdgeCases)
{
    const std::vector<PickerCase> cases = {
        {"early pieces follow the scrambled order, not rarity",
         [] {
             // Three complete pieces are fewer than the cutoff of 4, so piece 4, the rarest with a
             // count of 1, gets no preference yet.
             PiecePicker picker = Build({{-1, -1, -1, 5, 1, 5, 5, 5}, {}, 4});
             SetWanted wanted;
             wanted.pieces = {3, 4, 5, 6, 7};
             uint32_t first = 0;
             for (const uint32_t i : picker.GetPieceList())
                 if (wanted.WantsPiece(i)) {
                     first = i;
                     break;
                 }
             EXPECT_EQ(picker.Next(wanted, false), int32_t(first));
             // The fourth completion ends the random phase: the rarest wins.
             picker.Complete(7);
             if (first == 7) wanted.pieces.erase(7);
             EXPECT_EQ(picker.Next(wanted, false), 4);
         }},
        {"the started piece of the lowest count wins, ties at random",
         [] {
             std::set<int32_t> chosen;
             for (uint64_t seed = 0; seed < 40; ++seed) {
                 SeedRandomForTesting(seed);
                 // Piece 3 is the rarest at 1 but not started, so it is passed over. Among the
                 // started pieces, 1 and 2 share the lowest count of 2, and the 40 seeds must
                 // bring up both and nothing else.
                 PiecePicker picker = Build({{3, 2, 2, 1, 4, 0, 0, 0}, {0, 1, 2, 4}, 0});
                 SetWanted wanted;
                 wanted.pieces = {0, 1, 2, 3, 4};
                 chosen.insert(picker.Next(wanted, false));
             }
             EXPECT_EQ(chosen, (std::set<int32_t>{1, 2}));
         }},
        {"the seed kind reads only its own started list",
         [] {
             PiecePicker picker = Build({{3, 2, 2, 1, 4, 0, 0, 0}, {1}, 0});
             // Piece 3 is the rarest at 1 and piece 4 the most common at 4, so rarity cannot
             // explain these picks; the two started lists do.
             picker.Requested(4, true);
             SetWanted wanted;
             wanted.pieces = {1, 3, 4};
             EXPECT_EQ(picker.Next(wanted, true), 4);
             EXPECT_EQ(picker.Next(wanted, false), 1);
         }},
        {"a piece nobody has is never picked from the buckets",
         [] {
             PiecePicker picker = Build({{0, 0, 2, 0, 0, 0, 0, 0}, {}, 0});
             SetWanted wanted;
             wanted.pieces = {0, 1, 3};
             // The three wanted pieces all have count 0, so there is no pick until piece 2, with
             // count 2, is wanted as well.
             EXPECT_EQ(picker.Next(wanted, false), -1);
             wanted.pieces.insert(2);
             EXPECT_EQ(picker.Next(wanted, false), 2);
         }},
        {"a complete piece ignores haves, bumps and requests and is never picked",
         [] {
             PiecePicker picker = Build({{2, 1, 1, 1, 1, 1, 1, 1}, {0}, 0});
             picker.Complete(0);
             // A copy, not a reference, so it keeps the state from before the calls.
             const auto buckets = picker.GetBuckets();
             for (const auto& call : std::vector<std::function<void()>>{[&] { picker.GotHave(0); },
                                                                         [&] { picker.LostHave(0); },
                                                                         [&] { picker.Bump(0); },
                                                                         [&] { picker.Complete(0); }})
                 call();
             EXPECT_EQ(picker.GetBuckets(), buckets);
             EXPECT_EQ(picker.GetHaveCount(0), -1);
             // Completing twice counts once. The completion has also taken piece 0 off the started
             // list, as the next check shows.
             EXPECT_EQ(picker.GetNumGot(), 1);
             EXPECT_FALSE(picker.IsWorkingOnStarted());
             SetWanted wanted;
             wanted.pieces = {0};
             EXPECT_EQ(picker.Next(wanted, false), -1);
         }},
        {"indices beyond the pieces change nothing",
         [] {
             PiecePicker picker = Build({{2, 1, 0, 0, 0, 0, 0, 0}, {}, 0});
             const auto buckets = picker.GetBuckets();
             // 8 is the first index past the eight pieces, and 0xFFFFFFFF is the value that wraps
             // to 0 when 1 is added.
             for (const uint32_t i : {8u, 9u, 0xFFFFFFFFu}) {
                 picker.GotHave(i);
                 picker.LostHave(i);
                 picker.Bump(i);
                 picker.Requested(i, true);
                 picker.Complete(i);
                 picker.Uncomplete(i);
                 picker.AddPriority(i);
             }
             EXPECT_EQ(picker.GetBuckets(), buckets);
             EXPECT_FALSE(picker.IsWorkingOnStarted());
             EXPECT_TRUE(picker.GetSeedStarted().empty());
             EXPECT_TRUE(picker.GetPendingPriority().empty());
             EXPECT_EQ(picker.GetNumGot(), 0);
         }},
        {"a priority queued twice merges once; a merge revives exhausted priority",
         [] {
             PiecePicker picker = Build({{1, 1, 1, 1, 1, 1, 1, 1}, {}, 0});
             picker.AddPriority(6);
             picker.AddPriority(6);
             picker.AddPriority(2);
             EXPECT_EQ(picker.GetPendingPriority().size(), 2u);
             picker.MergePendingPriority();
             // The latest request of a merge comes first.
             EXPECT_EQ(picker.GetPriority(), (std::map<uint32_t, uint32_t>{{0, 2}, {1, 6}}));
             SetWanted wanted;
             wanted.pieces = {2, 5, 6};
             EXPECT_EQ(picker.Next(wanted, false), 2);
             // Neither 2 nor 6 is wanted now, so the priority list gives nothing and is marked
             // exhausted. From then on it is passed over, and 6 has no advantage over 5 until the
             // next merge.
             wanted.pieces = {5};
             picker.Next(wanted, false);
             EXPECT_TRUE(picker.IsPriorityExhausted());
             wanted.pieces = {5, 6};
             const int32_t exhausted = picker.Next(wanted, false);
             EXPECT_TRUE(exhausted == 5 || exhausted == 6);
             picker.AddPriority(6);
             picker.MergePendingPriority();
             EXPECT_FALSE(picker.IsPriorityExhausted());
             // Piece 6 was in the list already, so merging it again leaves two entries.
             EXPECT_EQ(picker.GetPriority().size(), 2u);
             EXPECT_EQ(picker.Next(wanted, false), 6);
         }},
        {"an uncompleted piece becomes the most common one",
         [] {
             // The highest count is 3, so piece 0 comes back with 4. Piece 1 at 3 is then the
             // rarer of the two and wins, while piece 0 can still be picked when it alone is
             // wanted.
             PiecePicker picker = Build({{-1, 3, 2, 0, 0, 0, 0, 0}, {}, 0});
             picker.Uncomplete(0);
             EXPECT_EQ(picker.GetHaveCount(0), 4);
             EXPECT_EQ(picker.GetBuckets().back(), std::vector<uint32_t>{0});
             EXPECT_EQ(picker.GetNumGot(), 0);
             SetWanted wanted;
             wanted.pieces = {0, 1};
             EXPECT_EQ(picker.Next(wanted, false), 1);
             wanted.pieces = {0};
             EXPECT_EQ(picker.Next(wanted, false), 0);
         }},
        {"a bump moves the piece to the end of its bucket, keeping the others' order",
         [] {
             PiecePicker picker = Build({{1, 1, 1, 1, 0, 0, 0, 0}, {}, 0});
             // The order is read from the picker, so the case holds for whatever order it starts
             // with. Moving the first piece to the end shifts the other three forward by one, and
             // their positions must follow.
             std::vector<uint32_t> expected = picker.GetBuckets()[1];
             const uint32_t first = expected.front();
             expected.erase(expected.begin());
             expected.push_back(first);
             picker.Bump(first);
             EXPECT_EQ(picker.GetBuckets()[1], expected);
             for (uint32_t p = 0; p < expected.size(); ++p) EXPECT_EQ(picker.GetPositions()[expected[p]], p);
         }},
    };
    for (const PickerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reseeding before each case keeps its result independent of the cases that ran earlier.
        SeedRandomForTesting(7);
        c.check();
    }
}

TEST(DownloaderPicker, SourceHostViewIsTheScrambledOrderAndStartedList)
{
    SeedRandomForTesting(11);
    PiecePicker picker(50, 4);
    // Sorting this copy shows that the list holds each index from 0 to 49 once; the comparison
    // before the sort shows that the order is a scrambled one.
    std::vector<uint32_t> sorted = picker.GetPieceList();
    EXPECT_NE(sorted, MakeIndexList(50));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, MakeIndexList(50));
    EXPECT_FALSE(picker.IsWorkingOnStarted());
    picker.Requested(7, false);
    picker.Requested(3, false);
    // The second request for 7 adds no entry. The list keeps the order of first requests, so 7
    // stays ahead of 3.
    picker.Requested(7, false);
    EXPECT_TRUE(picker.IsWorkingOnStarted());
    EXPECT_EQ(picker.GetStartedPieces(), (std::vector<uint32_t>{7, 3}));
}

}  // namespace
}  // namespace Corvalde::Downloader
