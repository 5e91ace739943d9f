/*
 * Drives the download session's loop one pass at a time and checks the conditions, limits, reports
 * and end states it produces. LoopRig swaps in a fake clock and a connection manager that only
 * records calls, so minutes of session time pass without waiting and each test decides what the
 * loop sees. The tests move the clock or change an input, run a pass, then read the session and
 * the recorder. The last two tests use the plain SessionRig in real time, one with a second thread
 * that stops the run and one with a local HTTP server.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "BitTorrentSession.h"
#include "FakeClock.h"
#include "SessionRig.h"
#include "StorageWrapper.h"
#include "Support/FaultLayer.h"
#include "Support/Loopback.h"
#include "UploadLimit.h"

namespace Corvalde::Downloader::Testing {
namespace {

// A connection manager that records what the loop asks of it.
struct RecordingConnections final : SessionConnections {
    // The session owns the recorder through a unique_ptr, so this pointer is how a test reaches
    // it. It is null once the recorder is destroyed.
    static inline RecordingConnections* last = nullptr;
    uint32_t rechokes = 0;
    uint32_t closes = 0;
    uint32_t reopens = 0;
    // Starts at the highest value so that a limit the loop never set cannot be mistaken for a
    // limit of 0, which one test expects.
    uint32_t downloadLimit = ~0u;
    uint32_t uploadLimit = ~0u;
    bool closed = false;
    bool hadIncoming = false;
    // False lets the pass look at the storage side's errors.
    bool processResult = true;

    RecordingConnections() { last = this; }
    ~RecordingConnections() override { last = nullptr; }
    bool Listen(uint16_t, bool) override { return true; }
    void Reopen() override { ++reopens, closed = false; }
    void Close() override { ++closes, closed = true; }
    bool IsClosed() const override { return closed; }
    bool ProcessConnections() override { return processResult; }
    void Rechoke() override { ++rechokes; }
    std::vector<PeerInfo> CollectPeerRecords(bool, HttpPieceSource*) override { return {}; }
    void DumpConnectionInfo() override {}
    uint32_t CountConnections() const override { return 0; }
    uint32_t CountIncoming() const override { return 0; }
    uint32_t CountInterested() const override { return 0; }
    bool HadIncoming() const override { return hadIncoming; }
    uint32_t GetSeenPeerCount() const override { return 0; }
    void SetUploadLimit(uint32_t limit) override { uploadLimit = limit; }
    void SetDownloadLimit(uint32_t limit) override { downloadLimit = limit; }
    bool StartConnection(const PeerAddress&) override { return false; }
    // Together with the refusing StartConnection, this keeps the recorder from opening any peer
    // connection.
    bool IsAtConnectionLimit() const override { return true; }
};

// Constructing it installs the recording factory and makes a 40000-byte payload; settings may
// still be changed until Begin starts the session.
struct LoopRig : SessionRig {
    FakeClock clock;
    SessionConnectionsFactory previous;
    uint32_t reports = 0;

    LoopRig()
    {
        previous = SetConnectionsFactory(
            [](BitTorrentSession&) -> std::unique_ptr<SessionConnections> {
                return std::make_unique<RecordingConnections>();
            });
        // The callback is a plain function and cannot capture, so the rig travels through the user
        // pointer. It must therefore outlive the session's last report.
        callbacks.status = [](BitTorrentSession*, void* user) { ++static_cast<LoopRig*>(user)->reports; };
        callbacks.user = this;
        MakePayload("one.bin", {{"one.bin", 40000}});
    }
    ~LoopRig()
    {
        // The session belongs to the base, which is destroyed after this class's members. Shutting
        // down here stops it while the clock and the report counter still exist.
        if (session)
            session->Shutdown();
        SetConnectionsFactory(previous);
    }
    void Begin(uint32_t profile = 0)
    {
        // A failed ASSERT leaves only Begin, not the calling test, so the run is not begun but the
        // test's next lines still execute.
        ASSERT_EQ(Start(profile), 0u) << session->GetErrorKind();
        session->BeginRun();
    }
    // Usable only while the session holds its recorder, so call it after Begin.
    RecordingConnections& Connections() { return *RecordingConnections::last; }
    std::string PeerLog() const
    {
        return Installer::Testing::TempFolder::Read(session->GetPeerLogObject().GetPath());
    }
    void Passes(uint32_t count, uint32_t stepMs)
    {
        // Time moves before each pass, so the pass sees the new time. A step of 0 runs a pass at
        // the current instant, for use after a larger jump of the clock.
        for (uint32_t i = 0; i < count; ++i) {
            clock.AdvanceMilliseconds(stepMs);
            session->RunPass();
        }
    }
};

// Early passes change no interval: every rule is timed by the clock.
TEST(DownloaderSessionLoop, WokenPassesKeepTheIntervals)
{
    struct Outcome {
        uint32_t rechokes;
        uint32_t reports;
        std::vector<uint32_t> codes;
    };
    Outcome outcomes[2];
    // Both rows make one second per round: 100 passes of 10 ms or 1000 passes of 1 ms. A rule that
    // counted passes instead of time would fire ten times as often in the second run.
    const uint32_t steps[2][2] = {{100, 10}, {1000, 1}};
    for (int i = 0; i < 2; ++i) {
        LoopRig rig;
        rig.Begin();
        // Reports sent while the session started are left out, so only those of the twelve seconds
        // are compared.
        const uint32_t before = rig.reports;
        // Twelve seconds, so that two rechokes fall inside.
        for (int second = 0; second < 12; ++second)
            rig.Passes(steps[i][0], steps[i][1]);
        outcomes[i] = {rig.Connections().rechokes, rig.reports - before, rig.session->GetConditions().Codes()};
    }
    EXPECT_EQ(outcomes[0].rechokes, 2u);
    EXPECT_EQ(outcomes[0].rechokes, outcomes[1].rechokes);
    EXPECT_EQ(outcomes[0].reports, outcomes[1].reports);
    EXPECT_GE(outcomes[0].reports, 11u);
    EXPECT_EQ(outcomes[0].codes, outcomes[1].codes);
}

TEST(DownloaderSessionLoop, PauseClosesAndResumeReopens)
{
    struct Case {
        bool pauseVariant;
        uint32_t pausedCode;
        std::vector<uint32_t> runningCodes;
    };
    // The variant pauses under code 7 instead of 6 and leaves code 8 set once it runs again. The
    // complete code list is compared after resuming, so a leftover code fails the test.
    const Case cases[] = {{false, 6, {}}, {true, 7, {8}}};
    for (const Case& c : cases) {
        LoopRig rig;
        rig.settings.pauseVariant = c.pauseVariant;
        rig.Begin();
        rig.active = 0;
        // A single pass must be enough to notice the change and close the connections; the same
        // holds for reopening below.
        rig.Passes(1, 10);
        EXPECT_TRUE(rig.session->HasCondition(c.pausedCode));
        EXPECT_EQ(rig.Connections().closes, 1u);
        rig.active = 1;
        rig.Passes(1, 10);
        EXPECT_FALSE(rig.session->HasCondition(c.pausedCode));
        EXPECT_EQ(rig.Connections().reopens, 1u);
        EXPECT_EQ(rig.session->GetConditions().Codes(), c.runningCodes);
    }
}

TEST(DownloaderSessionLoop, ShroudAndStallFollowTheClock)
{
    LoopRig rig;
    rig.Begin();
    // The low-rate wait restarts the start time the shroud counts from.
    rig.session->SetLowRateStateForTesting(0);
    rig.Passes(1, 10);
    EXPECT_FALSE(rig.session->HasCondition(1));
    // Brings the time since the start to 299.01 s, just short of the limit. The next one-second
    // step reaches 300.01 s and raises condition 1.
    rig.clock.AdvanceSeconds(299);
    rig.Passes(1, 0);
    EXPECT_FALSE(rig.session->HasCondition(1));
    rig.Passes(1, 1000);
    EXPECT_TRUE(rig.session->HasCondition(1));
    EXPECT_TRUE(rig.session->IsShroudSet());
    EXPECT_FALSE(rig.session->HasCondition(15));
    // Condition 15 is still absent at 300.01 s and present at 360.01 s, so the test brackets its
    // delay without fixing the exact moment.
    rig.clock.AdvanceSeconds(60);
    rig.Passes(1, 0);
    EXPECT_TRUE(rig.session->HasCondition(15));
    // An incoming handshake clears the shroud.
    rig.Connections().hadIncoming = true;
    // One pass is enough to drop both the condition and the flag, although the clock is far past
    // the 300 seconds.
    rig.Passes(1, 10);
    EXPECT_FALSE(rig.session->HasCondition(1));
    EXPECT_FALSE(rig.session->IsShroudSet());
}

TEST(DownloaderSessionLoop, LowRateWaitRestartsWhileNothingCame)
{
    for (const uint32_t profile : {0u, 1u}) {
        LoopRig rig;
        rig.Begin(profile);
        // Profile 1 waits 300 seconds before the restart, profile 0 only 120.
        const uint32_t wait = profile == 1 ? 300 : 120;
        const uint32_t start = rig.session->GetStatus().startTime;
        rig.clock.AdvanceSeconds(wait - 1);
        rig.Passes(1, 0);
        EXPECT_EQ(rig.session->GetStatus().startTime, start);
        // One millisecond more than needed puts the clock at wait + 0.001 s, so the result does
        // not depend on whether the limit itself counts. The start time is in whole seconds and
        // moves by exactly the wait.
        rig.Passes(1, 1001);
        EXPECT_EQ(rig.session->GetLowRateState(), 2u);
        EXPECT_EQ(rig.session->GetStatus().startTime, start + wait);
    }
}

// The background profile clamps the upload allowance to 7500..15000 and
// caps downloads at 10000; low-rate state 1 gives 3000 and no upload.
TEST(DownloaderSessionLoop, BackgroundLimitsFollowTheAllowance)
{
    struct Case {
        uint32_t allowance;
        bool finished;
        uint32_t lowRateState;
        uint32_t download;
        uint32_t upload;
    };
    // The finished rows show the clamp: 5000 is raised to 7500, 12000 passes unchanged and 40000
    // is cut to 15000. An unfinished download has an allowance of 0, which is also raised to 7500
    // unless low-rate state 1 overrides it.
    const Case cases[] = {
        {5000, true, 2, 10000, 7500},
        {12000, true, 2, 10000, 12000},
        {40000, true, 2, 10000, 15000},
        {0, false, 2, 10000, 7500},
        {0, false, 1, 3000, 0},
    };
    for (const Case& c : cases) {
        LoopRig rig;
        // A finished download's allowance is 0.475 of the highest upload
        // rate the process has seen.
        if (c.finished)
            rig.settings.saveFolder = rig.root.File("src");
        rig.Begin(1);
        // The highest rate is kept for the whole process, so without the reset one row's peak
        // would carry into the next.
        ResetUploadLimitForTesting();
        // Rounding up keeps the product from falling below the wanted allowance: 5000 / 0.475 is
        // 10526.3, and 10527 gives 5000.3 where 10526 would give 4999.85.
        UpdateUploadLimit(0, static_cast<uint32_t>(std::ceil(c.allowance / 0.475)));
        rig.session->SetLowRateStateForTesting(c.lowRateState);
        // Two statistics passes: the accounting reads the session's inputs
        // from the second on.
        rig.Passes(2, 1500);
        // Checked first, because the limits below prove the clamp only if the allowance going in
        // is the row's own.
        ASSERT_EQ(GetUploadLimit(), c.allowance) << c.allowance;
        // A finished download goes back to low-rate state 0, whatever state was set before the
        // passes.
        EXPECT_EQ(rig.session->GetLowRateState(), c.finished ? 0u : c.lowRateState) << c.allowance;
        EXPECT_EQ(rig.Connections().downloadLimit, c.download) << c.allowance;
        EXPECT_EQ(rig.Connections().uploadLimit, c.upload) << c.allowance;
        EXPECT_EQ(rig.session->GetStatus().uploadLimit, c.upload) << c.allowance;
    }
    ResetUploadLimitForTesting();
}

// A failed write ends the run unless the disk-space check pauses
// downloading; with ProcessConnections succeeding the pass does not look.
TEST(DownloaderSessionLoop, StorageIOErrorEndsTheRun)
{
    struct Case {
        const char* what;
        uint32_t error;
        bool processResult;
        bool noDiskPause;
        bool ends;
    };
    // Error 6 is the full disk. It ends the run both when the pause is switched off and when the
    // remaining data still fits, since neither case pauses downloading.
    const Case cases[] = {
        {"write error", 8, false, false, true},
        {"full disk but room for the rest", 6, false, false, true},
        {"full disk without the pause", 6, false, true, true},
        {"connections busy", 8, true, false, false},
    };
    for (const Case& c : cases) {
        LoopRig rig;
        rig.settings.noDiskPause = c.noDiskPause;
        rig.Begin();
        rig.Connections().processResult = c.processResult;
        StorageWrapper& wrapper = *rig.session->GetStorageWrapper();
        // The data is the genuine payload, so the piece can fail only through the injected write
        // error and not through its digest. Piece 0 starts at the beginning of the file, so
        // block.begin can be used directly as an offset.
        const std::string piece = Installer::Testing::TempFolder::Read(rig.root.File("src/one.bin"));
        const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
        wrapper.SetSource(kSourcePeer);
        const BlockRequest block = wrapper.NewRequest(0);
        {
            // The inner block confines the fault to this one write; the pass below then finds the
            // remembered error and not a new failure.
            Corvalde::Test::FaultScope faults;
            Corvalde::Test::FaultLayer::FailFrom(File::kOpWriteAt, 1, c.error);
            EXPECT_FALSE(wrapper.PieceCameIn(0, block.begin, bytes + block.begin, block.length, false)) << c.what;
        }
        ASSERT_TRUE(wrapper.HasIOError()) << c.what;
        rig.Passes(1, 10);
        EXPECT_EQ(rig.session->IsStopping(), c.ends) << c.what;
        EXPECT_FALSE(rig.session->IsDiskPaused()) << c.what;
        // While connections were processed the pass leaves the storage error alone, so the session
        // goes on with no error kind.
        if (!c.ends) {
            EXPECT_EQ(rig.session->GetErrorKind(), kErrorNone) << c.what;
            continue;
        }
        EXPECT_EQ(rig.session->GetErrorKind(), kErrorIO) << c.what;
        EXPECT_EQ(rig.session->GetErrorCode(), c.error) << c.what;
        EXPECT_EQ(rig.session->GetStatus().state, 5u) << c.what;
        EXPECT_EQ(rig.session->GetResult(), 1u) << c.what;
        EXPECT_NE(rig.PeerLog().find("IO Error occurred, shutting down. Error: " + std::to_string(c.error)),
                  std::string::npos)
            << c.what;
    }
}

// A stored piece that no longer matches its digest asks for a restart; the
// run ends and keeps its error kind.
TEST(DownloaderSessionLoop, VerificationErrorEndsTheRun)
{
    LoopRig rig;
    rig.settings.saveFolder = rig.root.File("src");
    // With checking off at the start, the damaged file is taken as complete and the mismatch comes
    // to light only when the piece is read.
    rig.settings.checkHashes = 0;
    rig.settings.restartOnVerifyError = 1;
    std::string bytes = Installer::Testing::TempFolder::Read(rig.root.File("src/one.bin"));
    // Flipping one bit always changes the byte and keeps the file size, so only the digest can
    // tell. Byte 100 lies within the 16384 bytes read below.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    rig.root.Write("src/one.bin", bytes);
    rig.Begin();
    ASSERT_TRUE(rig.session->IsComplete());
    uint8_t block[16384];
    EXPECT_FALSE(rig.session->GetStorageWrapper()->GetPiece(0, 0, sizeof block, block));
    ASSERT_TRUE(rig.session->NeedsRestart());
    rig.Passes(1, 10);
    EXPECT_FALSE(rig.session->IsStopping());  // connections still processed: not looked at
    rig.Connections().processResult = false;
    rig.Passes(1, 10);
    EXPECT_TRUE(rig.session->IsStopping());
    // A restart is not reported as an error: the kind stays kErrorNone although state and result
    // match those of a failed run.
    EXPECT_EQ(rig.session->GetErrorKind(), kErrorNone);
    EXPECT_EQ(rig.session->GetStatus().state, 5u);
    EXPECT_EQ(rig.session->GetResult(), 1u);
    EXPECT_NE(rig.PeerLog().find("Verification Error occurred, rehashing."), std::string::npos);
}

TEST(DownloaderSessionLoop, RunEndsOnTheOwnersStopAndWakesAtOnce)
{
    SessionRig rig;
    rig.MakePayload("one.bin", {{"one.bin", 40000}});
    ASSERT_EQ(rig.Start(), 0u);
    std::thread stopper([&] {
        // The flag is set before the wake-up; in the other order the loop could wake, find no stop
        // and go back to waiting.
        rig.stop = 1;
        rig.session->WakeLoop();
    });
    EXPECT_EQ(rig.session->Run(), 3u);
    // The thread uses the session, so it has to finish before Shutdown.
    stopper.join();
    rig.session->Shutdown();
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing

namespace Corvalde::Downloader::Testing {
namespace {

// A loopback server that answers every request with 403.
class DenyingServer {
public:
    DenyingServer()
    {
        // Listening starts before the thread does, so the port is known when the constructor
        // returns and an early client waits in the queue.
        socket_ = Corvalde::Test::ListenOnLoopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                // Fails once the destructor has shut the socket down, which is how the thread
                // ends.
                const int client = ::accept(socket_, nullptr, nullptr);
                if (client < 0)
                    return;
                char request[4096];
                (void)::recv(client, request, sizeof request, 0);
                // Each connection gets one answer and is then closed. The terminating zero is not
                // sent, and MSG_NOSIGNAL keeps a client that has already gone from raising
                // SIGPIPE.
                static const char kAnswer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    // The shutdown wakes a thread blocked in accept, which closing alone need not do. The join
    // comes last, since before that it could wait for ever.
    ~DenyingServer()
    {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(DownloaderSessionLoop, ForbiddenServerRaises12ThenEndsTheRun)
{
    for (const bool trackerRaisedFirst : {false, true}) {
        // Declared before the rig, so the server outlives the session that connects to it.
        DenyingServer server;
        SessionRig rig;
        std::filesystem::create_directories(rig.root.File("src"));
        rig.root.Write("src/one.bin", std::string(40000, 'q'));
        const std::string payload = rig.root.File("src/one.bin");
        std::string bytes;
        std::string error;
        ASSERT_TRUE(MakeTorrent(payload, 16384,
                                {{"announce", ""},
                                 {"direct download", "http://127.0.0.1:" + std::to_string(server.port()) + "/p/"}},
                                bytes, error))
            << error;
        ASSERT_TRUE(ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rig.info, &error))
            << error;
        ASSERT_EQ(rig.Start(), 0u) << rig.session->GetErrorKind();
        rig.session->BeginRun();
        // Stands in for a tracker that has already raised the code, to show that the run still
        // ends with the same error.
        if (trackerRaisedFirst)
            rig.session->AddCondition(12);
        bool sawCodeOnly = false;
        // The answer comes over a real socket, so the loop sleeps in real time. The limit of 1000
        // rounds of 5 ms gives it at least five seconds before the test fails instead of hanging.
        for (int i = 0; i < 1000 && !rig.session->IsStopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rig.session->RunPass();
            if (rig.session->HasCondition(12) && !rig.session->IsStopping())
                sawCodeOnly = true;
        }
        ASSERT_TRUE(rig.session->IsStopping()) << trackerRaisedFirst;
        EXPECT_EQ(rig.session->GetErrorKind(), kErrorForbidden);
        EXPECT_EQ(rig.session->GetErrorCode(), 403u);
        EXPECT_EQ(rig.session->GetStatus().state, 5u);
        EXPECT_EQ(rig.session->GetResult(), 1u);
        // Raised by this loop, the code is published one pass before the end.
        if (!trackerRaisedFirst) {
            // Checked only here, because with the code raised beforehand it would be seen from the
            // first pass and prove nothing.
            EXPECT_TRUE(sawCodeOnly);
        }
        rig.session->Shutdown();
    }
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
