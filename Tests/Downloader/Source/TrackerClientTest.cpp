/*
 * Checks a tracker client from two sides: literal answers handed straight to HandleResponse, and
 * announces run against loopback listeners that hold the connection without replying. A recording
 * host collects what the client reports, and the assertions read conditions, peers, logs and flags
 * back from it. Announces started by Poll run in the background, so a test calls WaitIdle or Stop
 * before it reads their results.
 */
#include "TrackerClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Corvalde/Sys/Time.h"
#include "DownloadProgressMeter.h"
#include "FakeClock.h"
#include "HttpPieceSource.h"
#include "RateMeasure.h"
#include "StorageWrapper.h"
#include "RecordingTrackerHost.h"
#include "Support/Loopback.h"

namespace Corvalde::Downloader {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Testing::FakeClock;
using Testing::RecordingTrackerHost;

// A loopback listener that accepts connections into its backlog and never
// answers: a tracker that holds every announce.
class SilentServer {
public:
    SilentServer() : fd_(Corvalde::Test::ListenOnLoopback(port_, 16)) {}
    ~SilentServer() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

private:
    // Must stay declared before fd_: members initialize in declaration order, so the zero is
    // written first and ListenOnLoopback then fills in the real port. The other way round, the
    // zero would overwrite it.
    uint16_t port_ = 0;
    int fd_ = -1;
};

class TrackerClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetConnInit();
        client.Init(host, settings);
        client.SetUrls({"http://127.0.0.1:1/announce"});
        client.PickTracker();
    }
    std::vector<uint32_t> Handle(uint32_t event, const std::string& text, uint32_t status = 200)
    {
        client.HandleResponse(event, text, status);
        return host.Conditions();
    }

    // Init receives both the settings and the host; the client is declared after them so that it
    // is destroyed first, while both still exist.
    DownloadSettings settings;
    RecordingTrackerHost host;
    TrackerClient client;
};

TEST_F(TrackerClientTest, AnswersBecomeStatusCodes)
{
    struct Case {
        const char* name;
        uint32_t event;
        uint32_t status;
        std::string text;
        std::vector<uint32_t> conditions;
    };
    // A dictionary without peers, like the interval alone, gives 11 just as unparsable text does.
    // Several causes share a condition: failure code 100, the authorization sentence and HTTP 404
    // all give 12. Code 999, other text and HTTP 500 add nothing. The last three rows show that
    // the event matters: 104 gives 14 for a regular announce but nothing for a completed one.
    const Case cases[] = {
        {"interval alone", kEventNone, 200, "d8:intervali1800ee", {11}},
        {"not bencoded", kEventNone, 200, "<html>", {11}},
        {"code 100", kEventNone, 200, "d14:failure reasoni100ee", {12}},
        {"code 101", kEventNone, 200, "d14:failure reasoni101ee", {13}},
        {"code 104", kEventNone, 200, "d14:failure reasoni104ee", {14}},
        {"code 201", kEventNone, 200, "d14:failure reasoni201ee", {1}},
        {"code 999", kEventNone, 200, "d14:failure reasoni999ee", {}},
        {"not authorized",
         kEventNone,
         200,
         "d14:failure reason63:Requested download is not authorized for use with this tracker.e",
         {12}},
        {"other text", kEventNone, 200, "d14:failure reason4:nopee", {}},
        {"400", kEventNone, 400, "", {14}},
        {"404", kEventNone, 404, "", {12}},
        {"410", kEventNone, 410, "", {13}},
        {"500", kEventNone, 500, "", {}},
        {"completed ignores a failure", kEventCompleted, 200, "d14:failure reasoni104ee", {}},
        {"stopped ignores bad data", kEventStopped, 200, "<html>", {}},
        {"stopped ignores 404", kEventStopped, 404, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.conditions.clear();
        EXPECT_EQ(Handle(c.event, c.text, c.status), c.conditions);
    }
    EXPECT_FALSE(host.stopByte.load());
}

TEST_F(TrackerClientTest, KeyMismatchRebuildsThePeerIdAndStartsAgain)
{
    // The sentence and code 102 are two forms of the same refusal. Neither adds a condition; each
    // makes one new peer id and leaves the client not started.
    for (const char* text : {"d14:failure reason38:key did not match key supplied earliere",
                             "d14:failure reasoni102ee"}) {
        host.peerIdsMade = 0;
        EXPECT_TRUE(Handle(kEventNone, text).empty());
        EXPECT_EQ(host.peerIdsMade.load(), 1u);
        EXPECT_FALSE(client.IsStarted());
    }
}

TEST_F(TrackerClientTest, PeersExternalAddressAndLogs)
{
    // Twelve bytes are two peers, each four address bytes and a big-endian port: 0x1b59 is 7001
    // and 0x0050 is 80. The s suffix keeps the zero bytes, and the final e is a separate literal
    // because it would otherwise be read as part of the hex escape.
    const std::string twoPeers = "d2:ip7:1.2.3.45:peers12:\x7f\x00\x00\x01\x1b\x59\x0a\x00\x00\x02\x00\x50" "e"s;
    EXPECT_TRUE(Handle(kEventNone, twoPeers).empty());
    ASSERT_EQ(host.peers.size(), 2u);
    EXPECT_EQ(host.peers[0].ip, "127.0.0.1");
    EXPECT_EQ(host.peers[0].port, 7001);
    EXPECT_EQ(host.peers[1].port, 80);
    EXPECT_EQ(host.externalAddress, "1.2.3.4");

    // No peers while transfers are not wanted or the session stops.
    host.peers.clear();
    // Six bytes are exactly one compact peer, so only the host's state can keep the list empty.
    // The two flags are tried one at a time.
    host.active = false;
    Handle(kEventNone, "d5:peers6:abcdefe");
    host.active = true;
    host.stopping = true;
    Handle(kEventNone, "d5:peers6:abcdefe");
    EXPECT_TRUE(host.peers.empty());
    // Bad data while stopping adds nothing.
    EXPECT_TRUE(Handle(kEventNone, "junk").empty());
    host.stopping = false;

    Handle(kEventNone, "junk");
    Handle(kEventNone, "d14:failure reason4:nopee");
    Handle(kEventNone, "d7:warning4:slow5:peerslee");
    const auto lines = host.PeerLogLines();
    // Three answers since stopping was cleared give three lines: the junk received while stopping
    // left none, or the count would be four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "bad data from tracker: junk");
    EXPECT_EQ(lines[1], "Failure msg from tracker: nope");
    EXPECT_EQ(lines[2], "Warning from tracker: slow");
}

// Answers the piece source with fixed idle values, no pieces and a zero rate, so the test can
// inspect its server list without a transfer.
class IdleSourceHost final : public PieceSourceHost {
public:
    bool IsStopping() const override { return false; }
    uint32_t GetDownloadRate8s() override { return 0; }
    bool IsFastProfile() const override { return false; }
    void PeerLog(const std::string&) override {}
    bool IsWorkingOnStarted() override { return false; }
    std::vector<uint32_t> GetStartedPieces() override { return {}; }
    const std::vector<uint32_t>& GetPieceList() override { return list_; }
    void PieceComplete(uint32_t) override {}
    const DownloadSettings& GetSettings() const override { return settings_; }

private:
    std::vector<uint32_t> list_;
    // Separate from the fixture's settings, so the edits in the test below reach the tracker
    // client and not the piece source.
    DownloadSettings settings_;
};

TEST_F(TrackerClientTest, DirectServersAndThresholdGoToThePieceSource)
{
    IdleSourceHost sourceHost;
    StorageWrapper wrapper;
    RateMeasure measure(20, 1.0);
    DownloadProgressMeter progress(0);
    ServerEntry own;
    own.url = "http://own/x";
    HttpPieceSource source(sourceHost, wrapper, measure, progress, 20, 16384, 0, 1, 90000, {own}, nullptr);
    source.SetThresholdCeiling(70000);
    host.pieceSource = &source;
    const std::string direct = "d6:directd9:thresholdi5000e3:url22:http://10.0.0.[1-3]/x/e5:peerslee";

    // With a server and a threshold set locally, the tracker's direct section changes neither: the
    // source keeps its one server and the host's threshold stays 0.
    settings.serverUrl = "http://own/x";
    settings.directDownloadThreshold = 1;
    Handle(kEventNone, direct);
    EXPECT_EQ(source.GetServers().size(), 1u);
    EXPECT_EQ(host.threshold.load(), 0u);

    settings.serverUrl.clear();
    settings.directDownloadThreshold = 0;
    Handle(kEventNone, direct);
    // Three and not four: the expanded range replaces the source's own server instead of joining
    // it.
    ASSERT_EQ(source.GetServers().size(), 3u);
    EXPECT_EQ(source.GetServers()[2].url, "http://10.0.0.3/x/");
    EXPECT_EQ(host.threshold.load(), 5000u);
    // The ceiling bounds what the tracker asks for.
    Handle(kEventNone, "d6:directd9:thresholdi99000ee5:peerslee");
    EXPECT_EQ(host.threshold.load(), 70000u);
}

TEST_F(TrackerClientTest, CompletionFlags)
{
    host.completionAnnounced = true;
    host.completionPending = true;
    // An answer to the completed event clears both flags; the same answer to a regular announce
    // leaves a pending completion in place.
    Handle(kEventCompleted, "d5:peerslee");
    EXPECT_FALSE(host.completionPending.load());
    EXPECT_FALSE(host.completionAnnounced.load());
    host.completionPending = true;
    Handle(kEventNone, "d5:peerslee");
    EXPECT_TRUE(host.completionPending.load());
}

TEST_F(TrackerClientTest, NoWarningByteDelaysTheFirstAnnounceAndEndsTheRunOn404)
{
    FakeClock clock;
    settings.announceDelay = 1;
    const uint32_t before = Time::GetMilliseconds();
    client.Init(host, settings);
    // The first announce is put 3 s ahead by dating the last one back: with a 60000 ms interval,
    // the last announce lies 57000 ms before now.
    EXPECT_EQ(client.GetNextAnnounce() - before, 3000u);
    EXPECT_EQ(client.GetNextAnnounce() - client.GetLastAnnounce(), 60000u);
    EXPECT_EQ(Handle(kEventNone, "", 404), std::vector<uint32_t>{12});
    EXPECT_TRUE(host.stopByte.load());

    host.stopByte = false;
    settings.announceDelay = 0;
    client.Init(host, settings);
    EXPECT_EQ(client.GetNextAnnounce(), before);
    Handle(kEventNone, "", 410);
    EXPECT_FALSE(host.stopByte.load());
}

TEST_F(TrackerClientTest, IntervalRules)
{
    FakeClock clock;
    client.Init(host, settings);
    // Nothing changes before the first started announce.
    client.UpdateInterval(false, true, false);
    EXPECT_EQ(client.GetInterval(), 60000u);
    // The interval rules apply only once the client has started, and with trackerDisabled set Poll
    // gets there although no tracker answers.
    settings.trackerDisabled = 1;
    client.Poll();
    ASSERT_TRUE(client.WaitIdle(5000));
    ASSERT_TRUE(client.IsStarted());
    // Taken once: UpdateInterval moves the next announce and leaves the last one, so each row is
    // measured from the same point.
    const uint32_t last = client.GetLastAnnounce();

    struct Case {
        bool background, wanted, complete;
        uint32_t interested, connections, interval;
    };
    // While downloading, 3 interested among 5 connections give 90000 ms, and the same counts in
    // the background twice that. For a complete download, 20 connections give 300000 ms in the
    // foreground and background alike. When transfers are not wanted, the interval is 600000 ms,
    // or 1500000 ms once complete.
    const Case cases[] = {
        {false, true, false, 0, 5, 60000},     {false, true, false, 3, 5, 90000},
        {false, true, false, 50, 50, 600000},  {true, true, false, 3, 5, 180000},
        {false, true, true, 0, 20, 300000},    {false, true, true, 0, 4, 120000},
        {true, true, true, 0, 20, 300000},     {false, false, false, 9, 9, 600000},
        {true, false, true, 9, 9, 1500000},
    };
    for (const Case& c : cases) {
        host.interested = c.interested;
        host.connections = c.connections;
        client.UpdateInterval(c.background, c.wanted, c.complete);
        EXPECT_EQ(client.GetInterval(), c.interval) << c.background << c.wanted << c.complete << c.connections;
        EXPECT_EQ(client.GetNextAnnounce(), last + c.interval);
    }
}

TEST_F(TrackerClientTest, PollSendsStartedOnceThenRegular)
{
    FakeClock clock;
    settings.trackerDisabled = 1;
    client.Init(host, settings);
    client.Poll();
    ASSERT_TRUE(client.WaitIdle(5000));
    EXPECT_TRUE(client.IsStarted());
    EXPECT_EQ(client.GetNextAnnounce() - client.GetLastAnnounce(), 300000u);
    // Not due: nothing starts.
    client.Poll();
    EXPECT_EQ(client.GetRunningAnnounces(), 0u);
    client.ForceAnnounce();
    EXPECT_EQ(client.GetNextAnnounce(), Time::GetMilliseconds());
}

TEST_F(TrackerClientTest, AnnounceURL)
{
    // Short lists leave the rest of each field zero: 4 bytes plus 16 zeros for the hash, 7 plus 13
    // for the peer id, 3 plus 5 for the key. Letters, digits and the hyphen stay as they are,
    // while the space and the ampersand become percent escapes.
    host.infoHash = {0x12, 0xAB, ' ', 'a'};
    host.peerId = {'-', 'C', 'V', '0', '1', '-', 0xFF};
    host.key = {'k', '&', '1'};
    host.port = 7001;
    host.shrouded = true;
    host.counters = {10, 20, 30, -1};
    host.statistics.values[0] = 4;
    host.statistics.values[2] = -2;
    client.SetUrls({"http://t/announce"});
    client.PickTracker();
    const std::string url = client.BuildAnnounceURL(kEventStarted);
    auto zeros = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "%00";
        return text;
    };
    EXPECT_EQ(url, "http://t/announce?info_hash=%12%AB%20a" + zeros(16) + "&peer_id=-CV01-%FF" + zeros(13) +
                       "&key=k%261" + zeros(5) +
                       "&port=7001&connectstats=0,0,0,0,0&ip=TBD&shroud=1&uploaded=10&downloaded=20"
                       "&httpdownloaded=30&left=-1&stats=3,4,0,-2,0,0,0,0,0,0,0,0,0,0,0,0&compact=1&event=started");
    // Building a URL has a side effect: this one call reset the host's peak once, so do not build
    // one just to look at the text.
    EXPECT_EQ(host.peakResets.load(), 1u);
    settings.sendLocalAddress = 0;
    host.shrouded = false;
    const std::string regular = client.BuildAnnounceURL(kEventNone);
    EXPECT_EQ(regular.find("&ip="), std::string::npos);
    EXPECT_EQ(regular.find("&event="), std::string::npos);
    EXPECT_NE(client.BuildAnnounceURL(kEventStopped).find("&compact=1&event=stopped"), std::string::npos);
}

TEST(TrackerClientText, LocalAddressRewriteAndKeyMask)
{
    char request[64] = "GET /a?x=1&ip=TBD&y=2 HTTP/1.0";
    // The rewrite works inside the caller's buffer, whose size is passed because the text can
    // grow: the loopback address takes 9 characters against 3 for the placeholder. An address of 0
    // removes the whole ip parameter.
    RewriteLocalAddressText(request, sizeof request, htonl(0x7F000001));
    EXPECT_STREQ(request, "GET /a?x=1&ip=127.0.0.1&y=2 HTTP/1.0");
    char unknown[64] = "GET /a?x=1&ip=TBD&y=2 HTTP/1.0";
    RewriteLocalAddressText(unknown, sizeof unknown, 0);
    EXPECT_STREQ(unknown, "GET /a?x=1&y=2 HTTP/1.0");
    // No room for the address: the key goes rather than overflowing.
    char tight[32] = "GET /a?&ip=TBD&y=2 HTTP/1.0";
    // The request has 27 characters; an address of 11 in place of 3 makes 35, plus the terminator,
    // which does not fit in 32.
    RewriteLocalAddressText(tight, sizeof tight, htonl(0xC0A80101));
    EXPECT_STREQ(tight, "GET /a?&y=2 HTTP/1.0");

    // The mask is eight asterisks whatever the key's length. It ends at the next ampersand or at
    // the end of the text, and monkey is left alone because the parameter name must match whole.
    EXPECT_EQ(MaskAnnounceKey("http://t/a?info_hash=x&key=%261234&port=1"),
              "http://t/a?info_hash=x&key=********&port=1");
    EXPECT_EQ(MaskAnnounceKey("http://t/a?key=abc"), "http://t/a?key=********");
    EXPECT_EQ(MaskAnnounceKey("http://t/a?monkey=1"), "http://t/a?monkey=1");
}

TEST(TrackerClientText, AnnounceUrlsComeFromTheSettingsFirst)
{
    DownloadSettings settings;
    MetaInfo info;
    info.announce = "http://a/announce|http://b/announce";
    EXPECT_EQ(AnnounceUrlsOf(settings, info), (std::vector<std::string>{"http://a/announce", "http://b/announce"}));
    settings.announceUrl = "http://c/announce";
    EXPECT_EQ(AnnounceUrlsOf(settings, info), std::vector<std::string>{"http://c/announce"});
}

TEST(TrackerClientHttpGetSync, DeadlinesOfTwoSilentTrackersRunAtOnce)
{
    NetConnInit();
    SilentServer a, b;
    const auto start = Clock::now();
    HttpGetSyncResult first, second;
    // Starts true so that the check fails unless the thread has really stored a result.
    bool answeredFirst = true;
    std::thread other([&] { answeredFirst = HttpGetSync(a.Url().c_str(), first, nullptr, nullptr, 700); });
    const bool answeredSecond = HttpGetSync(b.Url().c_str(), second, nullptr, nullptr, 700);
    other.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_FALSE(answeredFirst);
    EXPECT_FALSE(answeredSecond);
    EXPECT_TRUE(first.timedOut);
    EXPECT_TRUE(second.timedOut);
    EXPECT_GE(elapsed, 700);
    // One after the other, the two waits would take at least 1400 ms.
    EXPECT_LT(elapsed, 1400);
}

TEST(TrackerClientHttpGetSync, CancelWakesTheWaitAndRefusedConnectsFail)
{
    NetConnInit();
    SilentServer server;
    CancelSignal cancel;
    const auto start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.Set();
    });
    HttpGetSyncResult result;
    // The 30 s deadline is far beyond the 5 s bound, so only the cancel after 200 ms can end the
    // wait in time. timedOut then stays false, which tells a cancel from a deadline.
    EXPECT_FALSE(HttpGetSync(server.Url().c_str(), result, &cancel, nullptr, 30000));
    canceller.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(result.timedOut);

    EXPECT_FALSE(HttpGetSync("http://127.0.0.1:1/announce", result, nullptr, nullptr, 30000));
    EXPECT_FALSE(HttpGetSync("ftp://x/", result, nullptr, nullptr, 30000));
}

TEST_F(TrackerClientTest, SilentTrackerCountsAsUnreachable)
{
    SilentServer server;
    // Has no characters that need escaping, so a leak would show up in the log as this very text.
    host.key = {'s', 'e', 'c', 'r', 'e', 't', '0', '1'};
    client.SetUrls({server.Url()});
    client.PickTracker();
    client.SetDeadline(500);
    client.Poll();
    ASSERT_TRUE(client.WaitIdle(10000));
    EXPECT_FALSE(client.LastAnnounceAnswered());
    EXPECT_FALSE(client.HasReachedTracker());
    EXPECT_EQ(host.Conditions(), std::vector<uint32_t>{kConditionNoTracker});
    EXPECT_EQ(host.failedAnnounces.load(), 1u);
    // A started announce that failed goes out as started again.
    EXPECT_FALSE(client.IsStarted());
    bool logged = false;
    for (const std::string& line : host.PeerLogLines()) {
        EXPECT_EQ(line.find("secret01"), std::string::npos) << line;
        if (line.rfind("couldn't connect to tracker: ", 0) == 0) {
            logged = true;
            EXPECT_NE(line.find("&key=********&"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(host.Messages().back(), "Failed to connect to tracker.");
}

TEST(TrackerClientHttpGetSync, TwoClientsWithSilentTrackersEndByTheirOwnDeadlines)
{
    NetConnInit();
    SilentServer a, b;
    DownloadSettings settings;
    RecordingTrackerHost hostA, hostB;
    TrackerClient clientA, clientB;
    clientA.Init(hostA, settings);
    clientB.Init(hostB, settings);
    clientA.SetUrls({a.Url()});
    clientB.SetUrls({b.Url()});
    clientA.PickTracker();
    clientB.PickTracker();
    clientA.SetDeadline(800);
    clientB.SetDeadline(800);
    const auto start = Clock::now();
    // Neither Poll may wait for its announce: run in turn, the two deadlines would add up to 1600
    // ms and miss the 1500 ms bound.
    clientA.Poll();
    clientB.Poll();
    ASSERT_TRUE(clientA.WaitIdle(5000));
    ASSERT_TRUE(clientB.WaitIdle(5000));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(800));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    EXPECT_EQ(hostA.Conditions(), std::vector<uint32_t>{kConditionNoTracker});
    EXPECT_EQ(hostB.Conditions(), std::vector<uint32_t>{kConditionNoTracker});
}

TEST_F(TrackerClientTest, StopCancelsAHeldAnnounceAndBoundsTheStoppedOne)
{
    SilentServer server;
    client.SetUrls({server.Url()});
    client.PickTracker();
    // No WaitIdle here, so the started announce is still held when Stop is called.
    client.Poll();
    const auto start = Clock::now();
    client.Stop();
    const auto elapsed = Clock::now() - start;
    // Stop waits for its announces to end, so none is left running when it returns.
    EXPECT_EQ(client.GetRunningAnnounces(), 0u);
    // 500 ms for the started announce, 2500 ms for the stopped one.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
    const auto messages = host.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Connecting to: " + server.Url() + " with 3"),
              messages.end());
    // Only the started announce counts as a tracker not reached.
    EXPECT_EQ(host.added, std::vector<uint32_t>{kConditionNoTracker});
}

}  // namespace
}  // namespace Corvalde::Downloader
