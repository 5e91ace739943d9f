/*
 * Runs ChannelLauncherConnection against a scripted launcher on a local port and checks the
 * messages that pass each way. A test starts the Launcher, which answers the hello and then
 * follows the test's own script, while the connection sends progress, texts and the finished
 * message. In the other direction, launcher messages reach OnMessage, where they raise the
 * engine's stop flag or toggle the main window through the bridge. The peer records on its own
 * thread, so tests close the connection and join the peer before reading what it saw.
 */
#include "App/LauncherConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "App/Services.h"
#include "CommChannel/CommChannel.h"
#include "Engine/InstallerEngine.h"
#include "ScriptedBridge.h"
#include "TestPeer.h"

namespace Corvalde::Installer {
namespace {

using CommChannel::CommBuf;
using CommChannel::kFlagExpectsReply;
using CommChannel::kFlagIsReply;
using CommChannel::Testing::Bytes;
using CommChannel::Testing::MakeHeader;
using CommChannel::Testing::TestPeer;
using Clock = std::chrono::steady_clock;

// Polls every 10 milliseconds and returns false once the limit has passed. The condition is tested
// before the clock, so it runs at least once even with a limit of zero.
bool WaitUntil(const std::function<bool()>& condition, double seconds)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A message as the launcher logged it.
struct Seen {
    CommBuf header{};
    Bytes payload;
};

// The launcher's side: answers hello as told, then records what comes.
struct Launcher {
    TestPeer peer;
    std::vector<Seen> seen;

    void Start(uint32_t helloCode, uint32_t helloStatus, std::function<void(TestPeer&, Launcher&)> then = nullptr)
    {
        // The script and the codes are captured by value because the peer thread runs them after
        // Start has returned. The Launcher itself is captured as a pointer, so it must stay in
        // place until the peer is done.
        peer.Serve([this, helloCode, helloStatus, then](TestPeer& p) {
            Seen hello;
            if (!p.ReadMessage(hello.header, hello.payload)) return;
            seen.push_back(hello);
            p.SendHeader(MakeHeader(helloCode, kFlagIsReply, hello.header.requestId, helloStatus));
            if (then) then(p, *this);
        });
    }
    void RecordUntilClosed(TestPeer& p)
    {
        Seen message;
        while (p.ReadMessage(message.header, message.payload, 4000)) seen.push_back(message);
    }
};

class LauncherConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = SetMainThreadBridge(&bridge_);
        // The engine is shared by the whole process, so a stop left by an earlier test would make
        // IsStopRequested true from the start.
        GetInstallerEngine().stopFlag.store(false);
        GetInstallerEngine().stopBlocked.store(false);
    }
    void TearDown() override
    {
        GetInstallerEngine().stopFlag.store(false);
        SetMainThreadBridge(previous_);
    }
    void* Engine() { return &GetInstallerEngine(); }

    Testing::ScriptedBridge bridge_;
    MainThreadBridge* previous_ = nullptr;
};

TEST_F(LauncherConnectionTest, HelloCarriesOurIdsAndOnlyAZeroStatusAccepts)
{
    // The third case has status 0 but the wrong code, so acceptance needs both the answer code and
    // a zero status.
    struct Case {
        uint32_t code;
        uint32_t status;
        bool accepted;
    } cases[] = {{kLauncherAnswer, 0, true}, {kLauncherAnswer, 1, false}, {0x7002, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Launcher launcher;
        launcher.Start(c.code, c.status, [](TestPeer& p, Launcher& l) { l.RecordUntilClosed(p); });
        ChannelLauncherConnection connection(launcher.peer.Port());
        EXPECT_EQ(connection.Connect(1001, Engine()), c.accepted);
        // A refused hello leaves the channel open.
        EXPECT_FALSE(connection.IsConnectionLost());
        EXPECT_EQ(connection.GetPeerUserId(), int64_t(geteuid()));
        connection.Close();
        EXPECT_TRUE(connection.IsConnectionLost());
        launcher.peer.Join();
        ASSERT_GE(launcher.seen.size(), 1u);
        const CommBuf& hello = launcher.seen[0].header;
        EXPECT_EQ(hello.code, kLauncherHello);
        EXPECT_EQ(hello.parameters[0], 1001u);
        EXPECT_EQ(hello.parameters[1], uint32_t(getpid()));
        EXPECT_EQ(hello.flags & kFlagExpectsReply, kFlagExpectsReply);
        EXPECT_GE(hello.requestId, 1u);
        EXPECT_LE(hello.requestId, 100u);
    }
}

TEST_F(LauncherConnectionTest, ProgressAndTextsGoOutWithoutReply)
{
    Launcher launcher;
    launcher.Start(kLauncherAnswer, 0, [](TestPeer& p, Launcher& l) { l.RecordUntilClosed(p); });
    ChannelLauncherConnection connection(launcher.peer.Port());
    ASSERT_TRUE(connection.Connect(1001, Engine()));
    EXPECT_TRUE(connection.SendProgress(500000, 1000000));
    EXPECT_TRUE(connection.SendText("Copying", 0, 0));
    // The error report's values travel as given.
    EXPECT_TRUE(connection.SendText("", 3, 1));
    connection.Close();
    launcher.peer.Join();
    ASSERT_EQ(launcher.seen.size(), 4u);
    const CommBuf& progress = launcher.seen[1].header;
    EXPECT_EQ(progress.code, kLauncherProgress);
    EXPECT_EQ(progress.parameters[0], 500000u);
    EXPECT_EQ(progress.parameters[1], 1000000u);
    EXPECT_EQ(progress.flags, 0);
    // Ids of later messages start at 102 or above, clear of the 1 to 100 the hello may use.
    EXPECT_GE(progress.requestId, 102u);

    const Seen& text = launcher.seen[2];
    EXPECT_EQ(text.header.code, kLauncherText);
    // Seven letters and the closing zero byte make 8.
    EXPECT_EQ(text.header.nDataSize, 8u);
    EXPECT_EQ(text.payload, (Bytes{'C', 'o', 'p', 'y', 'i', 'n', 'g', 0}));
    const Seen& flagged = launcher.seen[3];
    uint8_t raw[52];
    std::memcpy(raw, &flagged.header, sizeof raw);
    EXPECT_EQ(flagged.header.parameters[0], 3u);
    // The third argument of SendText lands in byte 12 of the header and the second in the first
    // parameter, so SendText("", 3, 1) gives 1 here and 3 there.
    EXPECT_EQ(raw[12], 1);
    // An empty text still sends its closing zero, so the size is 1 and not 0.
    EXPECT_EQ(flagged.header.nDataSize, 1u);
    EXPECT_EQ(flagged.payload, Bytes{0});
}

TEST_F(LauncherConnectionTest, FinishedWaitsForAnAcceptingAnswer)
{
    // In the third case the launcher reads the message but stays silent, which must count as not
    // accepted.
    struct Case {
        bool answer;
        uint32_t status;
        bool accepted;
    } cases[] = {{true, 0, true}, {true, 1, false}, {false, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Declared before the launcher because the peer thread writes into it; it is read only
        // after Join.
        Seen finished;
        Launcher launcher;
        launcher.Start(kLauncherAnswer, 0, [&c, &finished](TestPeer& p, Launcher&) {
            if (!p.ReadMessage(finished.header, finished.payload)) return;
            if (c.answer) p.Answer(finished.header, c.status);
            Bytes rest;
            // Holds the peer's end open after the answer, so that in the second case the status
            // decides and not a closed connection.
            p.ReadFrame(rest, 3000);
        });
        ChannelLauncherConnection connection(launcher.peer.Port());
        ASSERT_TRUE(connection.Connect(1001, Engine()));
        EXPECT_EQ(connection.SendFinished(), c.accepted);
        connection.Close();
        launcher.peer.Join();
        EXPECT_EQ(finished.header.code, kLauncherFinished);
        EXPECT_EQ(finished.header.parameters[0], 1u);
        EXPECT_EQ(finished.header.flags & kFlagExpectsReply, kFlagExpectsReply);
    }
}

TEST_F(LauncherConnectionTest, LauncherRequestsCancelAndToggle)
{
    std::atomic<bool> done{false};
    Launcher launcher;
    launcher.Start(kLauncherAnswer, 0, [&done](TestPeer& p, Launcher&) {
        // An unknown code and a toggle first, then the cancel, each asking
        // for a reply that never comes.
        p.SendHeader(MakeHeader(0x8007, kFlagExpectsReply, 102));
        p.SendHeader(MakeHeader(kLauncherToggle, 0, 103));
        p.SendHeader(MakeHeader(kLauncherFinished, kFlagExpectsReply, 104));
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ChannelLauncherConnection connection(launcher.peer.Port());
    ASSERT_TRUE(connection.Connect(1001, Engine()));
    // The cancel is sent last, so once the stop is seen the toggle before it has been handled too.
    EXPECT_TRUE(WaitUntil([] { return InstallerEngine::IsStopRequested(); }, 3));
    EXPECT_EQ(bridge_.CountCalls("ToggleMainWindow"), 1u);
    // Ends the peer's waiting loop, which would otherwise never return.
    done = true;
    connection.Close();
}

TEST_F(LauncherConnectionTest, ProgressAfterTheLauncherClosedCancels)
{
    Launcher launcher;
    launcher.Start(kLauncherAnswer, 0, [](TestPeer& p, Launcher&) { p.CloseConnection(); });
    ChannelLauncherConnection connection(launcher.peer.Port());
    ASSERT_TRUE(connection.Connect(1001, Engine()));
    // After this the peer's end is closed, though the connection may not have noticed it yet.
    launcher.peer.Join();
    bool failed = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The send comes first in the expression so that it runs on each poll; one failure is
            // then remembered even if the stop is seen later.
            failed = !connection.SendProgress(10000, 1000000) || failed;
            return InstallerEngine::IsStopRequested();
        },
        8));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(connection.IsConnectionLost());
    EXPECT_FALSE(connection.SendText("late", 0, 0));
    EXPECT_FALSE(connection.SendFinished());
}

TEST_F(LauncherConnectionTest, MessagesWithoutContextOrOfUnknownCodeAreRefused)
{
    CommChannel::CommMessage message;
    message.header = MakeHeader(kLauncherFinished);
    EXPECT_EQ(ChannelLauncherConnection::OnMessage(message, nullptr), -1);
    EXPECT_FALSE(InstallerEngine::IsStopRequested());
    message.header = MakeHeader(kLauncherAnswer);
    EXPECT_EQ(ChannelLauncherConnection::OnMessage(message, Engine()), -1);
    // Only the low 16 bits of the code count.
    message.header = MakeHeader(0x10000 | kLauncherToggle);
    EXPECT_EQ(ChannelLauncherConnection::OnMessage(message, Engine()), 0);
    EXPECT_EQ(bridge_.CountCalls("ToggleMainWindow"), 1u);
    // Without a channel nothing is sent.
    ChannelLauncherConnection unconnected(9);
    EXPECT_FALSE(unconnected.SendProgress(1, 2));
    // A failed send without a channel doesn't cancel the install, unlike one on a connection that
    // was lost.
    EXPECT_FALSE(InstallerEngine::IsStopRequested());
}

TEST_F(LauncherConnectionTest, ServicesInstallTheChannelForTheEngine)
{
    ApplicationServices* before = InstallApplicationServices();
    Launcher launcher;
    launcher.Start(kLauncherAnswer, 0, [](TestPeer& p, Launcher& l) { l.RecordUntilClosed(p); });
    InstallerEngine& engine = GetInstallerEngine();
    ASSERT_TRUE(InstallerEngine::StartClientChannel(true, launcher.peer.Port(), false));
    EXPECT_TRUE(engine.launcherConnected.load());
    EXPECT_NE(dynamic_cast<ChannelLauncherConnection*>(engine.launcherConnection), nullptr);
    InstallerEngine::SendProgress(250000, 1000000);
    InstallerEngine::SendText("Hällo");
    // The connected flag is cleared before the object is closed and deleted, and the pointer is
    // nulled last, so the engine isn't left with a dangling connection.
    engine.launcherConnected.store(false);
    engine.launcherConnection->Close();
    delete engine.launcherConnection;
    engine.launcherConnection = nullptr;
    launcher.peer.Join();
    ASSERT_EQ(launcher.seen.size(), 3u);
    EXPECT_EQ(launcher.seen[1].header.parameters[0], 250000u);
    // The second letter takes two bytes in UTF-8, C3 A4, so the five letters are sent as six bytes
    // and a zero.
    EXPECT_EQ(launcher.seen[2].payload, (Bytes{'H', 0xC3, 0xA4, 'l', 'l', 'o', 0}));
    SetLauncherConnectionFactory(nullptr);
    SetApplicationServices(before);
}

}  // namespace
}  // namespace Corvalde::Installer
