/*
 * Feeds literal bencoded text to the static ParseResponse and checks the struct it fills, with no
 * client, host or network involved. One table sorts answers into bad data, failure or usable and
 * counts their peers and servers; the other tests look at field values and at extreme input.
 */
#include <gtest/gtest.h>

#include <string>

#include "TrackerClient.h"

namespace Corvalde::Downloader {
namespace {

using namespace std::string_literals;

TrackerResponse Parse(const std::string& text)
{
    // A fresh response per call, so no field carries over from an earlier text. The length is
    // passed along because compact peers may hold zero bytes.
    TrackerResponse response;
    TrackerClient::ParseResponse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), response);
    return response;
}

TEST(TrackerResponse, Cases)
{
    struct Case {
        const char* name;
        std::string text;
        bool badData;
        bool failure;
        std::size_t peers;
        std::size_t servers;
    };
    const std::string sixPeers = "d5:peers6:\x7f\x00\x00\x01\x1a\xe1" "e"s;
    // The peers key must be present, but its value may be useless: an integer, or 13 bytes, which
    // is not a multiple of 6, gives no peers and no bad data. List elements that are not
    // dictionaries are skipped, so 1, abc and one dictionary count as one peer.
    const Case cases[] = {
        {"interval alone", "d8:intervali1800ee", true, false, 0, 0},
        {"not bencoded", "<html>", true, false, 0, 0},
        {"empty", "", true, false, 0, 0},
        {"truncated", "d5:peers", true, false, 0, 0},
        {"list at the top", "l5:peerse", true, false, 0, 0},
        {"failure skips the rest", "d14:failure reason3:bad5:peers0:e", false, true, 0, 0},
        {"six-byte compact", sixPeers, false, false, 1, 0},
        {"twelve-byte compact", "d5:peers12:abcdefghijkle", false, false, 2, 0},
        {"thirteen-byte compact", "d5:peers13:abcdefghijklme", false, false, 0, 0},
        {"empty list", "d5:peerslee", false, false, 0, 0},
        {"an integer", "d5:peersi5ee", false, false, 0, 0},
        {"non-dictionary elements", "d5:peersli1e3:abcd2:ip9:127.0.0.14:porti80eeee", false, false, 1, 0},
        {"direct url range", "d6:directd9:thresholdi5000e3:url22:http://10.0.0.[1-3]/x/e5:peerslee", false, false,
         0, 3},
        {"server list", "d6:directd11:server listld5:begini0e3:endi3e3:url8:http://ae4:junke" "e5:peerslee",
         false, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackerResponse r = Parse(c.text);
        EXPECT_EQ(r.badData, c.badData);
        EXPECT_EQ(r.failure, c.failure);
        EXPECT_EQ(r.peers.size(), c.peers);
        EXPECT_EQ(r.servers.size(), c.servers);
    }
}

TEST(TrackerResponse, FieldsOfPeersFailuresAndDirect)
{
    TrackerResponse r = Parse("d5:peers6:\x7f\x00\x00\x01\x1a\xe1" "e"s);
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_EQ(r.peers[0].ip, "127.0.0.1");
    EXPECT_EQ(r.peers[0].port, 6881);

    r = Parse("d5:peersld2:ip8:10.0.0.24:porti7001e7:peer id3:abcee2:ip7:1.2.3.47:warning4:slowe");
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_EQ(r.peers[0].ip, "10.0.0.2");
    EXPECT_EQ(r.peers[0].port, 7001);
    EXPECT_EQ(r.peers[0].peerId, "abc");
    EXPECT_EQ(r.ip, "1.2.3.4");
    EXPECT_TRUE(r.warning);
    EXPECT_EQ(r.warningText, "slow");

    r = Parse("d14:failure reasoni104ee");
    EXPECT_TRUE(r.failure);
    // A numeric reason fills the code and leaves the text empty.
    EXPECT_EQ(r.failureCode, 104);
    EXPECT_TRUE(r.failureText.empty());

    r = Parse("d6:directd9:thresholdi5000e11:server listld5:begini2e3:endi-1e3:url8:http://bee" "e5:peerslee");
    EXPECT_EQ(r.threshold, 5000);
    ASSERT_EQ(r.servers.size(), 1u);
    EXPECT_EQ(r.servers[0].url, "http://b");
    EXPECT_EQ(r.servers[0].begin, 2);
    EXPECT_EQ(r.servers[0].end, -1);
    // Entries are not split here.
    EXPECT_TRUE(r.servers[0].host.empty());
}

TEST(TrackerResponse, HostileNestingAndWideRanges)
{
    // The brackets balance, so it is the depth of 100000 lists that makes this bad data, not a
    // truncated text.
    std::string nested = "d5:peers" + std::string(100000, 'l') + std::string(100000, 'e') + "e";
    EXPECT_TRUE(Parse(nested).badData);

    // The range names 2147483648 servers. The result is cut at kMaxServerUrls and the answer still
    // counts as good.
    const std::string url = "http://1.[0-2147483647]/x";
    const TrackerResponse r =
        Parse("d6:directd3:url" + std::to_string(url.size()) + ":" + url + "e5:peerslee");
    EXPECT_FALSE(r.badData);
    EXPECT_EQ(r.servers.size(), kMaxServerUrls);
}

}  // namespace
}  // namespace Corvalde::Downloader
