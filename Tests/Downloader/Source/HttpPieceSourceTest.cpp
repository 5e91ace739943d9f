/*
 * Tests fetching torrent pieces over HTTP, from turning a piece number into a URL and byte range
 * up to a finished file on disk. The fixture serves a generated payload from a test server's
 * folder, then drives HttpPieceSource by hand through Tick and WaitForCallbacks, so its state can
 * be checked between steps. Data runs from the server through the source into the storage wrapper
 * and out.bin. The recording host shows the other side: its log gives the requests in order, and
 * its rate field steers the threshold. In a fixture test Make has to come before Source, which
 * dereferences the host and meter that Make creates.
 */
#include "HttpPieceSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Corvalde/Sys/Hash.h"
#include "DownloadProgressMeter.h"
#include "DownloadSettings.h"
#include "DownloaderRandom.h"
#include "RateMeasure.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "Support/HttpServers.h"
#include "TempFolder.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader {
namespace {

namespace fs = std::filesystem;
using Installer::Testing::TempFolder;
using Clock = std::chrono::steady_clock;

// Host with canned answers. No test here fills started, so the source is always told that there
// are no started pieces to work on.
class RecordingSourceHost final : public PieceSourceHost {
public:
    explicit RecordingSourceHost(uint32_t count) : list_(MakeIndexList(count)) {}
    bool IsStopping() const override { return false; }
    uint32_t GetDownloadRate8s() override { return rate; }
    bool IsFastProfile() const override { return false; }
    void PeerLog(const std::string& text) override
    {
        // Pairs with the lock in Requests, so a line can be logged on another thread while the
        // test reads the log.
        std::lock_guard lock(mutex);
        log.push_back(text);
    }
    bool IsWorkingOnStarted() override { return !started.empty(); }
    std::vector<uint32_t> GetStartedPieces() override { return started; }
    const std::vector<uint32_t>& GetPieceList() override { return list_; }
    void PieceComplete(uint32_t piece) override { completed.push_back(piece); }
    const DownloadSettings& GetSettings() const override { return settings; }

    // The URLs of the requests, in order.
    std::vector<std::string> Requests()
    {
        std::lock_guard lock(mutex);
        // Returns copies taken under the lock, so the result stays valid while more lines are
        // logged. The prefix is 12 characters long with its space, hence substr(12).
        std::vector<std::string> urls;
        for (const std::string& line : log)
            if (line.rfind("DownloadURL ", 0) == 0) urls.push_back(line.substr(12));
        return urls;
    }

    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<uint32_t> started, completed;
    uint32_t rate = 0;
    DownloadSettings settings;

private:
    std::vector<uint32_t> list_;
};

void WriteFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream ends with the statement, which flushes and closes the file before any
    // server is asked for it.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HttpPieceSourceSplit, PieceFilesAndChunkRanges)
{
    struct Case {
        const char* server;
        uint32_t pieceLength;
        uint64_t chunkLength;
        const char* url;
        int64_t first, last;
    };
    // With 1048576 / 262144 = 4 pieces to a chunk, piece 9 = 2 * 4 + 1 is the second piece of
    // chunk 2, so it covers bytes 262144 to 524287, both ends included. A chunk length equal to
    // the piece length, or 0, means one file per piece, with -1 at both ends for no range. A
    // trailing slash on the server must make no difference.
    const Case cases[] = {
        {"http://h/c", 262144, 1048576, "http://h/c/2", 262144, 524287},
        {"http://h/c/", 262144, 1048576, "http://h/c/2", 262144, 524287},
        {"http://h/p", 262144, 262144, "http://h/p/9", -1, -1},
        {"http://h/p/", 262144, 262144, "http://h/p/9", -1, -1},
        {"http://h/p", 262144, 0, "http://h/p/9", -1, -1},
    };
    for (const Case& c : cases) {
        const PieceLocation at =
            HttpPieceSource::SplitPiece(c.server, 9, c.pieceLength, c.pieceLength, c.chunkLength);
        EXPECT_EQ(at.url, c.url);
        EXPECT_EQ(at.first, c.first);
        EXPECT_EQ(at.last, c.last);
    }
    // A short last piece ends its range early.
    EXPECT_EQ(HttpPieceSource::SplitPiece("http://h/c", 5, 262144, 1000, 1048576).last, 262144 + 999);
}

class HttpPieceSourceTest : public StreamingTest::HttpServers {
protected:
    // count pieces of pieceLength, the last one 1000 bytes short; chunk
    // files of chunkLength when it is larger.
    void Make(uint32_t pieceLength, uint32_t count, uint64_t chunkLength = 0)
    {
        pieceLength_ = pieceLength;
        chunkLength_ = chunkLength;
        count_ = count;
        // Ten pieces of 65536 give 654360 bytes, so piece 9 has only 64536 of them.
        payload_.resize(std::size_t(pieceLength) * count - 1000);
        // The fixed seed gives the same payload on each run. The product wraps modulo 2^32, and
        // the top byte is used because the low bits of such a generator repeat after a short
        // cycle.
        uint32_t x = 99;
        for (char& c : payload_) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        hashes_.resize(std::size_t(count) * 20);
        // One 20-byte SHA-1 per piece, back to back. The min cuts the last piece to what is left
        // of the payload, so its hash covers the same bytes as its file.
        for (uint32_t i = 0; i < count; ++i)
            Hash::SHA1::Compute(hashes_.data() + i * 20, payload_.data() + std::size_t(i) * pieceLength,
                                std::min<std::size_t>(pieceLength, payload_.size() - std::size_t(i) * pieceLength));
        for (uint32_t i = 0; i < count; ++i) WriteFile(servers.Root() + "/p/" + std::to_string(i), Piece(i));
        // The last chunk file holds what is left: 654360 bytes in chunks of 262144 give files 0, 1
        // and 2, the last with 130072 bytes.
        if (chunkLength != 0)
            for (uint64_t at = 0, j = 0; at < payload_.size(); at += chunkLength, ++j)
                WriteFile(servers.Root() + "/c/" + std::to_string(j), payload_.substr(at, chunkLength));

        ASSERT_TRUE(storage_.Initialize({{folder_.File("out.bin"), int64_t(payload_.size())}}, false, false));
        wrapper_.Initialize(&wrapperHost_, &storage_, 16384, hashes_.data(), count, int32_t(pieceLength), 0, true,
                            nullptr, false, false, nullptr);
        wrapperHost_.SetState(kStateDownloading);
        // Each Make starts with an empty log and fresh settings, so a test sets its rate or cookie
        // on host_ after this.
        host_ = std::make_unique<RecordingSourceHost>(count);
        progress_ = std::make_unique<DownloadProgressMeter>(int64_t(payload_.size()));
    }
    std::string Piece(uint32_t i) const
    {
        // substr stops at the end of the payload, which yields the short last piece without a
        // special case.
        return payload_.substr(std::size_t(i) * pieceLength_, pieceLength_);
    }
    // The default threshold is the largest value, so the host's rate of 0 lies below it and
    // requests may start.
    std::unique_ptr<HttpPieceSource> Source(std::vector<std::string> urls, uint32_t threshold = UINT32_MAX)
    {
        std::vector<ServerEntry> list;
        for (std::string& url : urls) {
            list.emplace_back();
            list.back().url = std::move(url);
        }
        return std::make_unique<HttpPieceSource>(*host_, wrapper_, measure_, *progress_, 20, pieceLength_,
                                                 chunkLength_, count_, threshold, list, nullptr);
    }
    // Ticks until the download is complete or nothing more starts.
    void Run(HttpPieceSource& source, uint32_t maxRequests = 1000)
    {
        // Counts the ticks in a row that left no piece current. Three of them end the loop, so a
        // source with nothing to ask for cannot keep it spinning.
        uint32_t idle = 0;
        while (wrapper_.GetAmountLeft() > 0 && !source.IsForbidden() && idle < 3 &&
               host_->Requests().size() < maxRequests) {
            source.Tick();
            if (source.GetCurrentPiece() >= 0) {
                idle = 0;
                ASSERT_TRUE(source.WaitForCallbacks(60000));
            } else {
                ++idle;
            }
        }
        // The loop can end right after a transfer, before any tick has passed its bytes on to the
        // meters, so one more is needed. It may also start a request, which is waited for too.
        source.Tick();
        ASSERT_TRUE(source.WaitForCallbacks(60000));
    }
    std::string Stored()
    {
        std::ifstream in(folder_.File("out.bin"), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared before storage_ and so destroyed after it: the storage object that uses out.bin is
    // gone before its folder object.
    TempFolder folder_;
    std::string payload_;
    std::vector<uint8_t> hashes_;
    uint32_t pieceLength_ = 0;
    uint64_t chunkLength_ = 0;
    uint32_t count_ = 0;
    TorrentStorage storage_;
    Testing::RecordingWrapperHost wrapperHost_;
    StorageWrapper wrapper_;
    std::unique_ptr<RecordingSourceHost> host_;
    RateMeasure measure_{20, 1.0};
    std::unique_ptr<DownloadProgressMeter> progress_;
};

TEST_F(HttpPieceSourceTest, PieceFilesComplete)
{
    Make(65536, 10);
    auto source = Source({servers.Nginx("/p/")});
    Run(*source);
    EXPECT_EQ(wrapper_.GetAmountLeft(), 0u);
    EXPECT_EQ(source->GetPiecesDelivered(), 10u);
    // Equality also shows that no piece was downloaded twice.
    EXPECT_EQ(source->GetDownloadedBytes(), payload_.size());
    EXPECT_EQ(Stored(), payload_);
    EXPECT_EQ(host_->completed.size(), 10u);
    // Every received byte reaches the session's meters on the next tick.
    EXPECT_EQ(measure_.GetTotal(), payload_.size());
    EXPECT_GT(source->GetRate(), 0u);
    const std::string log = servers.RequestsLog();
    // The "-" stands where a range would be logged: a piece file is requested whole and answered
    // with 200.
    EXPECT_NE(log.find("GET /p/9 \"-\" 200"), std::string::npos) << log;
}

TEST_F(HttpPieceSourceTest, ChunkRangesComplete)
{
    Make(65536, 10, 262144);
    auto source = Source({servers.Nginx("/c")});
    Run(*source);
    EXPECT_EQ(wrapper_.GetAmountLeft(), 0u);
    EXPECT_EQ(Stored(), payload_);
    const std::string log = servers.RequestsLog();
    // Piece 6 = 1 * 4 + 2 is the third piece of chunk 1, so it starts at 2 * 65536 = 131072.
    EXPECT_NE(log.find("GET /c/1 \"bytes=131072-196607\" 206"), std::string::npos) << log;
    // The short last piece.
    EXPECT_NE(log.find("GET /c/2 \"bytes=65536-130071\" 206"), std::string::npos) << log;
}

TEST_F(HttpPieceSourceTest, ForbiddenStopsTheSourceAndMissingPiecesWait)
{
    Make(65536, 4);
    auto source = Source({servers.Fault("/deny/p")});
    Run(*source);
    EXPECT_TRUE(source->IsForbidden());
    // The closing tick of Run has already passed without a second request, and the tick below must
    // not add one either.
    EXPECT_EQ(host_->Requests().size(), 1u);
    source->Tick();
    EXPECT_EQ(host_->Requests().size(), 1u);

    auto missing = Source({servers.Nginx("/nowhere")});
    // The limit of 6 applies to the host's whole log, where the denied source has already left one
    // request.
    Run(*missing, 6);
    EXPECT_FALSE(missing->IsForbidden());
    EXPECT_EQ(missing->GetPiecesDelivered(), 0u);
    EXPECT_EQ(missing->GetCurrentPiece(), -1);
    EXPECT_TRUE(missing->GetServerText().empty());
    EXPECT_GT(wrapper_.GetAmountLeft(), 0u);
}

TEST_F(HttpPieceSourceTest, NoRequestWhilePeersMeetTheThreshold)
{
    Make(65536, 4);
    auto source = Source({servers.Nginx("/p")}, 5000);
    // A rate equal to the threshold holds the source back, and 4999 lets it start: the comparison
    // is strict.
    host_->rate = 5000;
    source->Tick();
    EXPECT_TRUE(host_->Requests().empty());
    host_->rate = 4999;
    source->Tick();
    EXPECT_EQ(host_->Requests().size(), 1u);
    source->WaitForCallbacks(60000);
}

TEST_F(HttpPieceSourceTest, ThresholdCeilingAndThrottle)
{
    Make(65536, 2);
    auto source = Source({servers.Nginx("/p")}, 100000);
    source->Throttle(true);  // no ceiling yet: nothing to halve
    EXPECT_EQ(source->GetCeiling(), HttpPieceSource::kNoCeiling);
    source->Throttle(false);
    source->SetThresholdCeiling(80001);
    EXPECT_EQ(source->GetThreshold(), 80001u);
    source->Throttle(true);
    // Half of 80001 in integer arithmetic. The threshold is pulled down with the ceiling.
    EXPECT_EQ(source->GetCeiling(), 40000u);
    EXPECT_EQ(source->GetThreshold(), 40000u);
    source->SetThresholdCeiling(10);  // ignored while throttled
    EXPECT_EQ(source->GetCeiling(), 40000u);
    EXPECT_EQ(source->SetThreshold(90000), 40000u);
    // Ending the throttle restores the ceiling but not the threshold, which stays at 40000 until
    // it is set again and is then cut from 90000 to 80001.
    source->Throttle(false);
    EXPECT_EQ(source->GetCeiling(), 80001u);
    EXPECT_EQ(source->GetThreshold(), 40000u);
    EXPECT_EQ(source->SetThreshold(90000), 80001u);
}

TEST_F(HttpPieceSourceTest, ServerStaysForFourMillionBytes)
{
    SeedRandomForTesting(7);
    Make(262144, 64);
    // Both routes serve the same files, so the pieces are good from either and only the URL tells
    // which server was chosen.
    fs::create_directory_symlink(servers.Root() + "/p", servers.Root() + "/q");
    auto source = Source({servers.Nginx("/p"), servers.Nginx("/q")});
    Run(*source);
    ASSERT_EQ(wrapper_.GetAmountLeft(), 0u);
    // A server is chosen anew only once 4,000,000 bytes (16 pieces) came from it.
    std::vector<std::string> choices;
    const auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 64u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string server = requests[i].substr(0, requests[i].rfind('/'));
        // Fifteen pieces of 262144 make 3932160 bytes, still under the limit, and the sixteenth
        // brings 4194304. Index 0 fills choices before back() is first used.
        if (i % 16 == 0)
            choices.push_back(server);
        else
            EXPECT_EQ(server, choices.back()) << i;
    }
    EXPECT_EQ(source->GetServersUsed().size(), 2u) << "seed 7 should use both servers";
}

TEST_F(HttpPieceSourceTest, CookieGoesOnlyToTheServersItWasMadeWith)
{
    Make(65536, 4);
    host_->settings.cookieName = "session";
    host_->settings.cookieValue = "abc";
    auto source = Source({servers.Nginx("/p")});
    // One piece is fetched before the server list is replaced, which accounts for the single
    // request with a cookie counted below.
    source->Tick();
    source->WaitForCallbacks(60000);
    // A server from a tracker answer, and one that is not http.
    ServerEntry answered, other;
    // The same nginx under another host name, so the requests to both servers end up in one log.
    answered.url = "http://localhost:" + std::to_string(servers.nginxPort) + "/p";
    other.url = "ftp://127.0.0.1/p";
    source->SetServers({answered, other});
    // The ftp entry has been dropped.
    ASSERT_EQ(source->GetServers().size(), 1u);
    Run(*source);
    EXPECT_EQ(wrapper_.GetAmountLeft(), 0u);
    std::istringstream lines(servers.RequestsLog());
    std::string line;
    uint32_t with = 0, without = 0;
    while (std::getline(lines, line))
        if (line.rfind("GET /p/", 0) == 0) (line.find("\"session=abc\"") != std::string::npos ? with : without)++;
    EXPECT_EQ(with, 1u);
    EXPECT_EQ(without, 3u);
}

TEST_F(HttpPieceSourceTest, WrongLengthsAndBadCopiesAreNotPieces)
{
    Make(65536, 3);
    WriteFile(servers.Root() + "/long/0", Piece(0) + "x");
    WriteFile(servers.Root() + "/short/0", Piece(0).substr(1));
    std::string bad = Piece(0);
    // One flipped bit keeps the length right, so only the piece's hash can tell this copy from a
    // good one.
    bad[100] = char(bad[100] ^ 1);
    WriteFile(servers.Root() + "/bad/0", bad);
    // A new source for each route starts its counters at 0, while wrapper_ is shared: piece 0 has
    // to stay missing for the next route to be asked for it.
    for (const char* route : {"/long", "/short", "/bad"}) {
        SCOPED_TRACE(route);
        auto source = Source({servers.Nginx(route)});
        source->Tick();
        ASSERT_TRUE(source->WaitForCallbacks(60000));
        // A wrong length has already been discarded once the callbacks are done. The bad copy has
        // the right length, so its state is left open here and its refusal is checked after the
        // next tick.
        if (std::string(route) != "/bad") {
            EXPECT_EQ(source->GetCurrentPiece(), -1);
        }
        source->Tick();
        ASSERT_TRUE(source->WaitForCallbacks(60000));
        EXPECT_FALSE(wrapper_.HavePiece(0));
        EXPECT_EQ(source->GetPiecesDelivered(), 0u);
        EXPECT_EQ(source->GetPiecesRefused(), std::string(route) == "/bad" ? 1u : 0u);
    }
}

TEST_F(HttpPieceSourceTest, DestructionEndsADownloadInFlight)
{
    Make(65536, 2);
    auto source = Source({servers.Fault("/stall-all")});
    source->Tick();
    ASSERT_EQ(source->GetCurrentPiece(), 0);
    const auto start = Clock::now();
    source.reset();
    // The server stalls, so a destructor that waited for the transfer to finish by itself would
    // overrun this bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10500));
}

}  // namespace
}  // namespace Corvalde::Downloader
