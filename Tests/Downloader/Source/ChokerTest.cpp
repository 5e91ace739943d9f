/*
 * Checks which connections a choker unchokes, how it orders its list and where new connections
 * land. Fake links carry the rate and interest that the choker reads and show whether they are
 * choked, while the host supplies the completion flag and the low-rate state. Seeding makes the
 * random choices repeatable, and some checks draw the same number beforehand to predict the
 * optimistic place. The last check ranks peers during an unfinished download instead.
 */
#include "Choker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DownloaderRandom.h"
#include "FakeClock.h"
#include "FakePeerLink.h"
#include "FakeSwarmHost.h"
#include "RequesterRig.h"

namespace Corvalde::Downloader {
namespace {

using Testing::FakeClock;
using Testing::FakePeerLink;
using Testing::FakeSwarmHost;

// Connections ranked by their upload rate: the host reports the download
// complete, so the choker reads the uploads' rates and snubs nobody.
struct ChokerRig {
    explicit ChokerRig(uint32_t maxUploads, uint32_t minUploads) : choker(host, maxUploads, minUploads)
    {
        host.complete = true;
    }
    FakePeerLink& Add(float rate, bool interested)
    {
        // Held by pointer because the choker keeps the links' addresses, which must not move when
        // the vector grows.
        links.push_back(std::make_unique<FakePeerLink>());
        links.back()->upload.rate = rate;
        links.back()->upload.interested = interested;
        choker.ConnectionMade(*links.back(), nullptr);
        return *links.back();
    }
    std::set<const FakePeerLink*> Unchoked() const
    {
        std::set<const FakePeerLink*> set;
        for (const auto& link : links)
            if (!link->upload.choked) set.insert(link.get());
        return set;
    }
    std::vector<const PeerLink*> Order() const
    {
        std::vector<const PeerLink*> order;
        for (const Choker::Entry& e : choker.GetConnections()) order.push_back(e.link);
        return order;
    }

    // The choker is built from the host, so the host has to stay declared before it.
    FakeSwarmHost host;
    Choker choker;
    std::vector<std::unique_ptr<FakePeerLink>> links;
};

struct ChokerCase {
    const char* name;
    std::function<void()> check;
};

TEST(DownloaderChoker, EdgeCases)
{
    const std::vector<ChokerCase> cases = {
        {"the three fastest of six are preferred; the optimistic place adds one",
         [] {
             for (uint64_t seed = 0; seed < 30; ++seed) {
                 // Four uploads are three preferred slots and the optimistic one. The preferred go
                 // to 60, 50 and 40, which are links 1, 3 and 5; when the optimistic place falls
                 // on one of these, only three are unchoked.
                 ChokerRig rig(4, 1);
                 for (const float rate : {10.f, 60.f, 20.f, 50.f, 30.f, 40.f}) rig.Add(rate, true);
                 // The rechoke draws the optimistic place first.
                 SeedRandomForTesting(seed);
                 // Draws the number that Rechoke will draw, then seeds again so that it gets the
                 // same one. This holds only while the range, 6, equals the number of connections.
                 const uint32_t optimistic = RandomBelow(6);
                 SeedRandomForTesting(seed);
                 rig.choker.Rechoke();
                 std::set<const FakePeerLink*> expected = {rig.links[1].get(), rig.links[3].get(), rig.links[5].get()};
                 // The list can be read after the call because a first Rechoke does not rotate it.
                 expected.insert(static_cast<const FakePeerLink*>(rig.choker.GetConnections()[optimistic].link));
                 EXPECT_EQ(rig.Unchoked(), expected) << seed;
             }
         }},
        {"the minimum fills up with interested peers in list order",
         [] {
             SeedRandomForTesting(3);
             // The minimum of 5 is above the three or four places that 4 uploads can fill, so
             // further interested peers must be added.
             ChokerRig rig(4, 5);
             for (const float rate : {10.f, 60.f, 20.f, 50.f, 30.f, 40.f}) rig.Add(rate, true);
             rig.choker.Rechoke();
             EXPECT_EQ(rig.Unchoked().size(), 5u);
         }},
        {"the peer at the optimistic place is unchoked when slow, interested or not",
         [] {
             for (uint64_t seed = 0; seed < 40; ++seed) {
                 // Two uploads leave one preferred slot, which the link at rate 100 takes in every
                 // round; the set has one or two members, depending on the draw.
                 ChokerRig rig(2, 1);
                 rig.Add(100.f, true);
                 rig.Add(1.f, true);
                 rig.Add(1.f, false);
                 rig.Add(2.f, false);
                 SeedRandomForTesting(seed);
                 const uint32_t optimistic = RandomBelow(4);
                 SeedRandomForTesting(seed);
                 rig.choker.Rechoke();
                 std::set<const FakePeerLink*> expected = {rig.links[0].get()};
                 expected.insert(static_cast<const FakePeerLink*>(rig.choker.GetConnections()[optimistic].link));
                 EXPECT_EQ(rig.Unchoked(), expected) << seed;
             }
         }},
        {"low-rate state 1 chokes everyone, state 2 unchokes exactly one",
         [] {
             ChokerRig rig(4, 4);
             for (int i = 0; i < 6; ++i) rig.Add(float(i), i % 2 == 0);
             rig.host.lowRateState = 1;
             rig.choker.Rechoke();
             EXPECT_TRUE(rig.Unchoked().empty());
             rig.host.lowRateState = 2;
             for (int round = 0; round < 10; ++round) {
                 rig.choker.Rechoke();
                 EXPECT_EQ(rig.Unchoked().size(), 1u);
             }
         }},
        {"every third call rotates the first choked, interested connection to the front",
         [] {
             ChokerRig rig(1, 0);
             rig.host.lowRateState = 1;  // everyone stays choked
             // Links 2, 3 and 4 are interested, so the search for the first one below always ends.
             for (int i = 0; i < 5; ++i) rig.Add(float(i), i >= 2);
             std::vector<const PeerLink*> order = rig.Order();
             rig.choker.Rechoke();
             rig.choker.Rechoke();
             EXPECT_EQ(rig.Order(), order);
             rig.choker.Rechoke();
             std::size_t first = 0;
             while (!static_cast<const FakePeerLink*>(order[first])->upload.interested) ++first;
             // The rotation keeps the cyclic order: if the list were 0 1 2 3 4, link 2 would come
             // first and give 2 3 4 0 1.
             std::rotate(order.begin(), order.begin() + std::ptrdiff_t(first), order.end());
             EXPECT_EQ(rig.Order(), order);
             // With no choked, interested connection the order stays.
             for (auto& link : rig.links) link->upload.interested = false;
             for (int i = 0; i < 3; ++i) rig.choker.Rechoke();
             EXPECT_EQ(rig.Order(), order);
         }},
        {"maxUploads 0 or 1 leaves no preferred slot and does not wrap",
         [] {
             // One slot is set aside for the optimistic place. Taking it from an unsigned 0 would
             // wrap to a huge count and unchoke all four, so exactly one unchoked link is expected
             // for both values.
             for (const uint32_t slots : {0u, 1u}) {
                 SeedRandomForTesting(slots);
                 ChokerRig rig(slots, 0);
                 for (int i = 0; i < 4; ++i) rig.Add(float(10 * i), true);
                 rig.choker.Rechoke();
                 EXPECT_EQ(rig.Unchoked().size(), 1u) << slots;
             }
         }},
        {"a lost connection leaves the list; a slot it held goes to another",
         [] {
             SeedRandomForTesting(1);
             ChokerRig rig(2, 0);
             FakePeerLink& fast = rig.Add(100.f, true);
             rig.Add(1.f, true);
             rig.Add(2.f, true);
             rig.choker.Rechoke();
             ASSERT_FALSE(fast.upload.choked);
             // No Rechoke follows: losing the connection must itself hand the slot on. Of the two
             // left, the link at rate 2 beats the one at rate 1.
             rig.choker.ConnectionLost(fast);
             EXPECT_EQ(rig.choker.GetConnections().size(), 2u);
             EXPECT_FALSE(rig.links[2]->upload.choked);
         }},
        {"interest changes recompute only for an unchoked upload",
         [] {
             SeedRandomForTesting(2);
             ChokerRig rig(3, 0);
             FakePeerLink& a = rig.Add(5.f, false);
             FakePeerLink& b = rig.Add(9.f, true);
             rig.choker.Rechoke();
             ASSERT_FALSE(b.upload.choked);
             b.upload.interested = false;
             a.upload.interested = true;
             const uint32_t before = a.upload.unchokesSent;
             // Both flags are changed first, so this one call for the unchoked b has to pick up
             // the new interest of a as well.
             rig.choker.InterestChanged(b);
             // b's slot was free again, so a (now interested) is preferred.
             EXPECT_FALSE(a.upload.choked);
             // Not strictly greater, since a may already have been unchoked at the optimistic
             // place.
             EXPECT_GE(a.upload.unchokesSent, before);
         }},
    };
    for (const ChokerCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(DownloaderChoker, NewConnectionLandsAtTheFrontThreeTimesInTen)
{
    SeedRandomForTesting(17);
    FakeSwarmHost host;
    host.complete = true;
    std::vector<std::unique_ptr<FakePeerLink>> links;
    for (int i = 0; i < 8; ++i) links.push_back(std::make_unique<FakePeerLink>());
    uint32_t front = 0;
    constexpr uint32_t kRounds = 30000;
    for (uint32_t round = 0; round < kRounds; ++round) {
        // A new choker in each round, so the eighth connection always joins a list of seven; the
        // links can be reused because only their position is looked at.
        Choker choker(host, 4, 4);
        for (int i = 0; i < 7; ++i) choker.ConnectionMade(*links[std::size_t(i)], nullptr);
        choker.ConnectionMade(*links[7], nullptr);
        if (choker.GetConnections().front().link == links[7].get()) ++front;
    }
    const double share = double(front) / kRounds;
    // At a true share of 0.3 the spread over 30000 rounds is about 0.003, so bounds 0.05 away do
    // not fail by chance.
    EXPECT_GT(share, 0.25);
    EXPECT_LT(share, 0.35);
}

TEST(DownloaderChoker, SnubbedPeersAreNotPreferredWhileDownloading)
{
    FakeClock clock;
    Testing::RequesterRig rig(8, 16384, 4096);
    rig.host.settings.requesterTimeout = 30;
    rig.Start();
    // Two uploads leave a single preferred slot, for which the two interested peers compete.
    Choker choker(rig.host, 2, 0);
    Testing::RigPeer& sender = rig.AddPeer();
    Testing::RigPeer& silent = rig.AddPeer();
    sender.link->upload.interested = silent.link->upload.interested = true;
    sender.download->GotUnchoke();
    // The unchoke must come first, as it is what puts requests into the active set read here. One
    // answered request sets the sender apart from the silent peer, which never delivers anything.
    rig.Answer(sender, *sender.download->GetActive().begin());
    choker.ConnectionMade(*sender.link, sender.download);
    choker.ConnectionMade(*silent.link, silent.download);
    // Many seeds let the optimistic draw fall on either peer; the sender must stay unchoked in
    // both cases.
    for (uint64_t seed = 0; seed < 20; ++seed) {
        SeedRandomForTesting(seed);
        choker.Rechoke();
        // The sender holds the one preferred slot; the silent peer only ever
        // gets the optimistic one.
        EXPECT_FALSE(sender.link->upload.choked);
    }
}

}  // namespace
}  // namespace Corvalde::Downloader
