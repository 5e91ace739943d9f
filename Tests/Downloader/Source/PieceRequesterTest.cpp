/*
 * Runs the piece requester against fake peers and checks which blocks it asks for, drops, cancels
 * or gives back. A test builds a RequesterRig, starts it, adds peers holding chosen pieces and
 * feeds them protocol events through peer.download. Ordinary requests wait in link->queue until
 * Pump moves them to link->sent, while GetActive covers both, so comparing the three shows how far
 * a request got. Endgame duplicates skip the wait and appear in sent at once. Settings that shape
 * a case are changed on the rig before the event that reads them.
 */
#include "PieceRequester.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DownloaderRandom.h"
#include "FakeClock.h"
#include "RequesterRig.h"

namespace Corvalde::Downloader {
namespace {

using Testing::FakeClock;
using Testing::RequesterRig;
using Testing::RigPeer;

constexpr uint32_t kBlock = 4096;
// Four blocks to a piece means that the usual backlog of 5 requests has to reach into at least two
// pieces.
constexpr uint32_t kPiece = 4 * kBlock;

// Being a set, the result lists a piece once however many of its blocks were asked for, so
// count(piece) is 0 or 1.
std::set<uint32_t> PiecesOf(const std::set<RequestRecord>& records)
{
    std::set<uint32_t> pieces;
    for (const RequestRecord& r : records) pieces.insert(r.piece);
    return pieces;
}

// Entry i is the have count of piece i, which lets a test compare the whole picker with one
// literal.
std::vector<int32_t> Counts(const PiecePicker& picker)
{
    std::vector<int32_t> counts;
    for (uint32_t i = 0; i < picker.GetPieceCount(); ++i) counts.push_back(picker.GetHaveCount(i));
    return counts;
}

// The check returns void because the ASSERT macros leave the function with a plain return. A
// failed ASSERT thus ends its own case and the loop goes on to the next.
struct RequesterCase {
    const char* name;
    std::function<void()> check;
};

TEST(DownloaderRequester, EdgeCases)
{
    const std::vector<RequesterCase> cases = {
        {"a seed's bitfield while we have every piece closes it with the seed line",
         [] {
             RequesterRig rig(4, kPiece, kBlock);
             rig.Start();
             // The pieces must be complete before the peers join, since the decision to close is
             // checked right after AddPeer. The first peer has only 1 and 2 and still needs data,
             // so it stays; the second, added without a list, has all four.
             for (uint32_t i = 0; i < 4; ++i) rig.picker->Complete(i);
             RigPeer& partial = rig.AddPeer({1, 2});
             EXPECT_FALSE(partial.link->closed);
             RigPeer& seed = rig.AddPeer();
             EXPECT_TRUE(seed.link->closed);
             EXPECT_TRUE(rig.host.HasLog("closing cuz i'm a seed and so is this guy"));
         }},
        {"a block not asked for is dropped and changes no counter",
         [] {
             RequesterRig rig(8, kPiece, kBlock);
             rig.Start();
             RigPeer& peer = rig.AddPeer();
             peer.download->GotUnchoke();
             const RequestRecord asked = *peer.download->GetActive().begin();
             const uint64_t left = rig.wrapper->GetAmountLeft();
             const int64_t progress = rig.progress.left();
             // The first two strays differ from a real request in one field each, the offset by 1
             // and the length by 1. The third relies on the picks having left block 0 of piece 7
             // unasked.
             for (const RequestRecord& stray : {RequestRecord{asked.piece, asked.begin + 1, asked.length},
                                                RequestRecord{asked.piece, asked.begin, asked.length - 1},
                                                RequestRecord{7, 0, kBlock}})
                 EXPECT_FALSE(rig.Answer(peer, stray));
             // The false results alone prove little, as an accepted block that leaves its piece
             // unfinished returns false too. The unchanged counters show that the strays were
             // dropped.
             EXPECT_EQ(rig.requester->TotalActiveRequests(), 5u);
             EXPECT_EQ(rig.wrapper->GetAmountLeft(), left);
             EXPECT_EQ(rig.progress.left(), progress);
         }},
        {"an unchoking seed whose rate is still 0 gets exactly requestBacklog requests",
         [] {
             // Twenty pieces give 80 blocks, so the backlog is what stops the requests and not a
             // shortage of blocks.
             RequesterRig rig(20, kPiece, kBlock);
             rig.Start();
             RigPeer& peer = rig.AddPeer();
             EXPECT_TRUE(peer.link->interested);
             peer.download->GotUnchoke();
             EXPECT_EQ(peer.download->GetActive().size(), 5u);
             EXPECT_EQ(peer.link->queue.size(), 5u);
             EXPECT_EQ(peer.download->GetBacklog(), 5u);
         }},
        {"with maxRequests reached over all peers nothing more is asked",
         [] {
             RequesterRig rig(20, kPiece, kBlock);
             // The limit is shared in the order of the unchokes: a takes its full backlog of 5, b
             // gets the remaining 7 - 5 = 2 and c gets none.
             rig.host.settings.maxRequests = 7;
             rig.Start();
             RigPeer& a = rig.AddPeer();
             RigPeer& b = rig.AddPeer();
             a.download->GotUnchoke();
             b.download->GotUnchoke();
             EXPECT_EQ(a.download->GetActive().size(), 5u);
             EXPECT_EQ(b.download->GetActive().size(), 2u);
             RigPeer& c = rig.AddPeer();
             c.download->GotUnchoke();
             EXPECT_TRUE(c.download->GetActive().empty());
             EXPECT_TRUE(c.link->queue.empty());
         }},
        {"a choke gives the blocks back and offers their pieces to the other unchoking peers",
         [] {
             RequesterRig rig(20, kPiece, kBlock);
             // With a limit of 5, a uses up the whole allowance, so b is unchoked but idle until
             // a's choke frees it.
             rig.host.settings.maxRequests = 5;
             rig.Start();
             RigPeer& a = rig.AddPeer();
             RigPeer& b = rig.AddPeer();
             a.download->GotUnchoke();
             b.download->GotUnchoke();
             ASSERT_TRUE(b.download->GetActive().empty());
             // Taken before the choke, which empties a's active set.
             const std::set<uint32_t> lost = PiecesOf(a.download->GetActive());
             const uint64_t inactive = rig.wrapper->GetAmountInactive();
             a.download->GotChoke();
             EXPECT_TRUE(a.download->GetActive().empty());
             EXPECT_EQ(b.download->GetActive().size(), 5u);
             for (const uint32_t piece : lost) EXPECT_EQ(PiecesOf(b.download->GetActive()).count(piece), 1u) << piece;
             // The blocks went back before b took as many again.
             EXPECT_EQ(rig.wrapper->GetAmountInactive(), inactive);
         }},
        {"in the endgame an arrived block is cancelled on every other unchoking peer that asked for it",
         [] {
             // The one piece has two blocks, fewer than the backlog of 5. Once a has asked for
             // both, no block is left unasked and the endgame begins.
             RequesterRig rig(1, 2 * kBlock, kBlock);
             rig.Start();
             RigPeer& a = rig.AddPeer();
             RigPeer& b = rig.AddPeer();
             RigPeer& c = rig.AddPeer();
             a.download->GotUnchoke();
             ASSERT_TRUE(rig.wrapper->IsEndgame());
             EXPECT_EQ(rig.requester->GetAllRequests().size(), 2u);
             b.download->GotUnchoke();
             c.download->GotUnchoke();
             // Pump was not called for b or c, yet both requests are in sent: in the endgame they
             // go out directly.
             EXPECT_EQ(b.link->sent.size(), 2u);
             EXPECT_EQ(c.link->sent.size(), 2u);
             const RequestRecord first{0, 0, kBlock};
             // Sends a's queued requests first, so that the block answers a request that really
             // went out. The answer still returns false because the second block of the piece is
             // missing.
             a.link->Pump();
             EXPECT_FALSE(rig.Answer(a, first));
             for (RigPeer* other : {&b, &c}) {
                 EXPECT_EQ(other->link->cancels, std::vector<RequestRecord>{first});
                 EXPECT_EQ(other->download->GetActive().count(first), 0u);
             }
             // All three peers still wait for the second block, but GetAllRequests counts a block
             // once, whoever asked for it.
             EXPECT_EQ(rig.requester->GetAllRequests().size(), 1u);
         }},
        {"IsSnubbed turns true past snubTime seconds",
         [] {
             // Declared before the rig so that the fake time covers the whole life of the rig and
             // its peer.
             FakeClock clock;
             RequesterRig rig(4, kPiece, kBlock);
             rig.host.settings.requesterTimeout = 30;
             rig.Start();
             RigPeer& peer = rig.AddPeer();
             // No block yet: a peer that never sent one counts as snubbed.
             EXPECT_TRUE(peer.download->IsSnubbed());
             peer.download->GotUnchoke();
             rig.Answer(peer, *peer.download->GetActive().begin());
             // The comparison is strict: exactly 30 seconds after the last block the peer is still
             // fine, at 31 it is snubbed.
             clock.AdvanceSeconds(30);
             EXPECT_FALSE(peer.download->IsSnubbed());
             clock.AdvanceSeconds(1);
             EXPECT_TRUE(peer.download->IsSnubbed());
         }},
        {"a bad piece counts against its peer and is asked of the unchoking peers again",
         [] {
             // With two blocks to a piece, the second answer completes it and triggers the check
             // of its contents.
             RequesterRig rig(20, 2 * kBlock, kBlock);
             rig.Start();
             RigPeer& a = rig.AddPeer();
             a.download->GotUnchoke();
             a.link->Pump();
             // Kept as a copy, because the record leaves the active set once it is answered.
             const RequestRecord first = *a.download->GetActive().begin();
             const RequestRecord second{first.piece, kBlock, kBlock};
             ASSERT_EQ(a.download->GetActive().count(second), 1u);
             rig.Answer(a, first);
             std::vector<uint8_t> bad(rig.Block(second), rig.Block(second) + kBlock);
             // One flipped bit is enough to fail the piece. Position and length stay right, so the
             // block is accepted as the answer and not dropped as a stray.
             bad[7] ^= 1;
             EXPECT_FALSE(a.download->GotPiece(second.piece, second.begin, bad.data(), kBlock));
             EXPECT_EQ(a.download->BadPieceCount(), 1u);
             EXPECT_FALSE(rig.wrapper->HavePiece(first.piece));
             // The peer that sent the bad data is the only one unchoking, so the piece is asked of
             // it again.
             EXPECT_EQ(PiecesOf(a.download->GetActive()).count(first.piece), 1u);
         }},
        {"a piece found broken again goes to the first unchoking peer that has it",
         [] {
             RequesterRig rig(2, kPiece, kBlock);
             rig.Start();
             // Upload-only keeps everyone uninterested while the peers come.
             rig.host.settings.uploadOnly = 1;
             RigPeer& lacks = rig.AddPeer({0});
             RigPeer& choking = rig.AddPeer({0, 1});
             RigPeer& first = rig.AddPeer({0, 1});
             RigPeer& second = rig.AddPeer({0, 1});
             lacks.download->GotUnchoke();
             first.download->GotUnchoke();
             second.download->GotUnchoke();
             // Lifted only after the unchokes, so that the queues show what RerequestPiece itself
             // asks for.
             rig.host.settings.uploadOnly = 0;
             rig.requester->RerequestPiece(1);
             // Each of these three is passed over for its own reason: lacks has only piece 0,
             // choking was not unchoked, and second joined after first.
             EXPECT_TRUE(lacks.link->queue.empty());
             EXPECT_TRUE(choking.link->queue.empty());
             EXPECT_TRUE(second.link->queue.empty());
             ASSERT_FALSE(first.link->queue.empty());
             EXPECT_EQ(first.link->queue.front().piece, 1u);
         }},
    };
    for (const RequesterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding again for each case keeps its piece choices independent of the cases that ran
        // before it.
        SeedRandomForTesting(5);
        c.check();
    }
}

// Fails when GotBitfield counts every set bit in the picker again: the
// counts then stay at 3 after the disconnect takes one away.
TEST(DownloaderRequester, RepeatedBitfieldDoesNotInflateCounts)
{
    RequesterRig rig(8, kPiece, kBlock);
    rig.Start();
    Bitfield bits(8);
    for (const uint32_t i : {1u, 3u, 5u}) bits.Set(i);
    RigPeer& peer = rig.AddPeer({1, 3, 5});
    peer.download->GotBitfield(bits);
    peer.download->GotBitfield(bits);
    // A later bitfield that lacks pieces does not take them away.
    Bitfield other(8);
    other.Set(1);
    other.Set(2);
    peer.download->GotBitfield(other);
    // Pieces 1, 3 and 5 come from joining and piece 2 from the last bitfield. Piece 1 was
    // announced four times and still counts once.
    EXPECT_EQ(Counts(*rig.picker), (std::vector<int32_t>{0, 1, 1, 1, 0, 1, 0, 0}));
    EXPECT_TRUE(peer.download->GetHave().Test(5));
    // Takes one from the count of each piece the peer has, which gives zero only if each was added
    // once.
    peer.download->Disconnected();
    EXPECT_EQ(Counts(*rig.picker), std::vector<int32_t>(8, 0));
}

// Fails when LetGo leaves the link's queue alone (the queued requests then
// go out after the choke) or when a cancel does not first take back a
// still-queued request.
TEST(DownloaderRequester, ChokeDropsQueuedRequests)
{
    {
        RequesterRig rig(20, kPiece, kBlock);
        rig.Start();
        RigPeer& peer = rig.AddPeer();
        peer.download->GotUnchoke();
        ASSERT_EQ(peer.link->queue.size(), 5u);
        peer.download->GotChoke();
        EXPECT_EQ(peer.link->Pump(), 0u);
        EXPECT_TRUE(peer.link->sent.empty());
        peer.download->GotUnchoke();
        EXPECT_EQ(peer.link->Pump(), 5u);
        // Compared as sets, since the order of sending need not be the sorted order of the active
        // set.
        EXPECT_EQ(std::set<RequestRecord>(peer.link->sent.begin(), peer.link->sent.end()),
                  peer.download->GetActive());
    }
    {
        // The endgame duplicate of a request still queued is taken back.
        RequesterRig rig(1, 2 * kBlock, kBlock);
        rig.Start();
        RigPeer& queued = rig.AddPeer();
        RigPeer& fast = rig.AddPeer();
        // Not pumped on purpose: both requests must still be in the queue when the other peer
        // delivers.
        queued.download->GotUnchoke();
        ASSERT_TRUE(rig.wrapper->IsEndgame());
        ASSERT_EQ(queued.link->queue.size(), 2u);
        fast.download->GotUnchoke();
        ASSERT_EQ(fast.link->sent.size(), 2u);
        const RequestRecord first{0, 0, kBlock};
        rig.Answer(fast, first);
        // The request had not left, so taking it out of the queue is enough and no cancel is sent.
        // Pump then finds only the block at offset 4096.
        EXPECT_TRUE(queued.link->cancels.empty());
        EXPECT_EQ(queued.link->Pump(), 1u);
        EXPECT_EQ(queued.link->sent, std::vector<RequestRecord>{(RequestRecord{0, kBlock, kBlock})});
    }
}

// A peer that answers at once every tick of 100 ms for 10 s, then one
// block a tick for 30 s.
struct BacklogRun {
    uint32_t firstBacklog = 0;
    uint32_t largestBacklog = 0;
    // Covers the fast and the slow phase, unlike the largest backlog, which is taken from the fast
    // one.
    std::size_t largestActive = 0;
    double secondsToLargest = 0;
    // Overwritten on each slow tick, so it ends as the value after the last one.
    uint32_t slowBacklog = 0;
};

// Plays the run against one peer that has all the pieces; ownKind selects the kind of peer, which
// decides the cap on its backlog. The 400 pieces hold 25600 blocks of 256 bytes, and the loop
// stops early should they all arrive.
BacklogRun RunBacklog(bool ownKind)
{
    FakeClock clock;
    constexpr uint32_t kSmallBlock = 256;
    RequesterRig rig(400, kPiece, kSmallBlock);
    // Raised so that the limit over all peers leaves room for a large backlog.
    rig.host.settings.maxRequests = 1000;
    rig.Start();
    RigPeer& peer = rig.AddPeer({}, ownKind);
    peer.download->GotUnchoke();
    BacklogRun run;
    run.firstBacklog = peer.download->GetBacklog();
    std::deque<RequestRecord> pending;
    for (uint32_t tick = 1; tick <= 400 && rig.wrapper->GetAmountLeft() != 0; ++tick) {
        clock.AdvanceMilliseconds(100);
        peer.link->Pump();
        pending.insert(pending.end(), peer.link->sent.begin(), peer.link->sent.end());
        peer.link->sent.clear();
        const bool fast = tick <= 100;
        // The count is fixed before the first answer. Requests caused by these answers wait in the
        // link until the next tick's Pump, so a fast peer delivers one backlog per tick: 5 blocks
        // of 256 bytes ten times a second is 12800 bytes/s at the start, and the rate climbs as
        // the backlog grows.
        for (std::size_t answers = fast ? pending.size() : 1; answers > 0 && !pending.empty(); --answers) {
            const RequestRecord r = pending.front();
            pending.pop_front();
            rig.Answer(peer, r);
        }
        run.largestActive = std::max(run.largestActive, peer.download->GetActive().size());
        if (fast && peer.download->GetBacklog() > run.largestBacklog) {
            run.largestBacklog = peer.download->GetBacklog();
            run.secondsToLargest = tick / 10.0;
        }
        if (!fast) run.slowBacklog = peer.download->GetBacklog();
    }
    return run;
}

TEST(DownloaderRequester, BacklogFollowsThePeersRate)
{
    SeedRandomForTesting(8);
    const BacklogRun any = RunBacklog(false);
    EXPECT_EQ(any.firstBacklog, 5u);
    EXPECT_EQ(any.largestBacklog, kMaxBacklog);
    EXPECT_LE(any.secondsToLargest, 6.0);
    EXPECT_LE(any.largestActive, kMaxBacklog);
    // Thirty seconds of one block a tick: about 2.5 KB/s, ten blocks.
    EXPECT_LT(any.slowBacklog, 20u);
    // The backlog shrinks with the rate but not below the 5 it started from.
    EXPECT_GE(any.slowBacklog, 5u);

    const BacklogRun own = RunBacklog(true);
    EXPECT_EQ(own.largestBacklog, kMaxBacklogOwnKind);
    EXPECT_LE(own.largestActive, kMaxBacklogOwnKind);
}

TEST(DownloaderRequester, IndicesBeyondThePiecesChangeNothing)
{
    RequesterRig rig(10, kPiece, kBlock);
    rig.Start();
    RigPeer& peer = rig.AddPeer({9});
    peer.download->GotUnchoke();
    // Emptied by hand, so that any request caused by the bad indices would show up. The active set
    // keeps its records and is compared separately.
    peer.link->queue.clear();
    const auto buckets = rig.picker->GetBuckets();
    const std::set<RequestRecord> active = peer.download->GetActive();
    // A bitfield longer than the pieces, with the spare bits set.
    Bitfield longer(17);
    for (uint32_t i = 10; i < 17; ++i) longer.Set(i);
    peer.download->GotBitfield(longer);
    // 10 is the first index past the end, and 0xFFFFFFFF is the one that would wrap to 0 if a
    // bounds check added 1 to it.
    for (const uint32_t i : {10u, 11u, 0xFFFFFFFFu}) peer.download->GotHave(i);
    for (const uint32_t i : {10u, 0xFFFFFFFFu})
        EXPECT_FALSE(peer.download->GotPiece(i, 0, reinterpret_cast<const uint8_t*>(rig.payload.data()), kBlock));
    EXPECT_EQ(rig.picker->GetBuckets(), buckets);
    EXPECT_EQ(peer.download->GetActive(), active);
    EXPECT_TRUE(peer.link->queue.empty());
    EXPECT_TRUE(peer.link->sent.empty());
    EXPECT_EQ(peer.download->GetHave().Length(), 10u);
    // Only piece 9 is held, so 9 of 10 are missing; the spare bits neither lengthened the bitfield
    // nor counted as pieces.
    EXPECT_EQ(peer.download->GetHave().Missing(), 9u);
}

}  // namespace
}  // namespace Corvalde::Downloader
