/*
 * Runs manager and session threads against scripted BitTorrent sessions, so that completion,
 * restart, failure and stopping can be provoked at will. A RunScript is installed through a
 * ScriptedFactoryScope before anything starts; it sets how a run behaves and counts what was made,
 * run and shut down. Sessions are added to a manager, Start launches them, and their callbacks
 * raise atomic counters in the two subclasses. The tests poll such counters with WaitFor before
 * they compare results. Each script is declared before the manager and sessions that use it, so it
 * outlives them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DownloadManager.h"
#include "DownloadSession.h"
#include "RecordingUsageStats.h"
#include "ScriptedSession.h"
#include "WaitFor.h"

namespace Corvalde::Downloader::Testing {
namespace {

// Counts what the manager tells its owner; stops once all are complete.
class CountingManager : public CDownloadManager {
public:
    CountingManager() : CDownloadManager(true) {}
    // The stop belongs in this destructor, not just in a base class: once it has ended, the
    // overrides and counters below are gone, while a thread still running could call them.
    ~CountingManager() override { StopAndJoin(); }
    void AllCompleted() override
    {
        ++allCompleted;
        // Lets a run with blockUntilStopped end without help from the test: completion leads here,
        // the stop releases the run, and OnStopped follows.
        Stop();
    }
    void SessionFailed(int32_t) override { ++failed; }
    void OnStopped() override
    {
        // Every session's run is over and torn down by now.
        if (script != nullptr)
            shutdownsAtStop = script->shutdowns.load();
        ++stopped;
    }
    const RunScript* script = nullptr;
    std::atomic<int> allCompleted{0}, failed{0}, stopped{0}, shutdownsAtStop{-1};
};

class CountingSession : public CDownloadSession {
public:
    explicit CountingSession(CDownloadManager* manager) : CDownloadSession(manager) {}
    ~CountingSession() override
    {
        // The order matters: the request ends a blocked run so that the wait can return, the join
        // leaves no thread behind, and only then may the BitTorrent session be destroyed.
        RequestStop();
        WaitFinished();
        JoinThread();
        DestroyBitTorrentSession();
    }
    void OnFinished(uint32_t result) override
    {
        ++finished;
        lastResult = result;
    }
    void OnRestart() override
    {
        ++restarted;
        indexAtRestart = GetIndex();
    }
    std::atomic<int> finished{0}, restarted{0};
    std::atomic<uint32_t> lastResult{0};
    // Starts at -2 so that an index of 0 can only have come from OnRestart.
    std::atomic<int32_t> indexAtRestart{-2};
};

TEST(DownloaderManager, OneSessionHasIndexZeroAndNoPrefixTwoArePrefixedInAddressOrder)
{
    RunScript script;
    script.complete = true;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    {
        CountingManager manager;
        CountingSession one(&manager);
        // Both calls return counts: AddSession the number of sessions now held, Start the number
        // it has started.
        EXPECT_EQ(manager.AddSession(&one), 1);
        EXPECT_EQ(manager.Start(), 1);
        EXPECT_EQ(one.GetIndex(), 0);
        EXPECT_EQ(one.GetLogPrefix(), "");
        EXPECT_FALSE(one.GetSeveralSessions());
        EXPECT_EQ(manager.GetCurrentIndex(), 0);
        // A second start while started does nothing.
        EXPECT_EQ(manager.Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return manager.stopped.load() == 1; }));
    }
    {
        CountingManager manager;
        auto a = std::make_unique<CountingSession>(&manager);
        auto b = std::make_unique<CountingSession>(&manager);
        // The higher address is added first, which shows that indexes follow the address and not
        // the order of adding. The prefix is the index plus one, so index 0 gives "[1] ".
        CountingSession* low = a.get() < b.get() ? a.get() : b.get();
        CountingSession* high = a.get() < b.get() ? b.get() : a.get();
        manager.AddSession(high);
        EXPECT_EQ(manager.AddSession(low), 2);
        EXPECT_EQ(manager.Start(), 2);
        EXPECT_EQ(low->GetIndex(), 0);
        EXPECT_EQ(low->GetLogPrefix(), "[1] ");
        EXPECT_EQ(high->GetIndex(), 1);
        EXPECT_EQ(high->GetLogPrefix(), "[2] ");
        EXPECT_TRUE(high->GetSeveralSessions());
        ASSERT_TRUE(WaitFor([&] { return manager.stopped.load() == 1; }));
        manager.StopAndJoin();
    }
    CountingManager empty;
    EXPECT_EQ(empty.Start(), 0);
}

TEST(DownloaderManager, SessionStoppedBeforeItsStartReturnsTwoWithoutFinishing)
{
    RunScript script;
    ScriptedFactoryScope factory(script);
    CountingManager manager;
    CountingSession session(&manager);
    // Only the session's thread is started. Start is never called on the manager, so the thread is
    // alive but has not been told to begin its work.
    ASSERT_TRUE(session.StartThread());
    ASSERT_TRUE(WaitFor([&] { return session.IsRunning(); }));
    session.RequestStop();
    ASSERT_TRUE(session.WaitFinished(5000));
    session.JoinThread();
    // This result alone does not prove a download: the thread returns kRunComplete here although
    // OnFinished was never called and the factory made nothing.
    EXPECT_EQ(session.GetThreadResult(), kRunComplete);
    EXPECT_EQ(session.finished.load(), 0);
    EXPECT_EQ(script.made.load(), 0);
}

TEST(DownloaderManager, CompletionOfTheLastSessionStopsTheManagerAfterTearingEverythingDown)
{
    RunScript script;
    script.complete = true;
    script.completeAfterMs = 20;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    CountingManager manager;
    // Set before Start, because OnStopped reads this pointer from the moment the work can end.
    manager.script = &script;
    CountingSession a(&manager), b(&manager);
    manager.AddSession(&a);
    manager.AddSession(&b);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(manager.Start(), 2);
    ASSERT_TRUE(WaitFor([&] { return manager.stopped.load() == 1; }));
    // The stop waits for the work, not for a sum of fixed sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(manager.allCompleted.load(), 1);
    EXPECT_EQ(script.shutdowns.load(), 2);
    // The count of 2 above is read after the stop; this one was captured inside OnStopped, and so
    // proves that both shutdowns came first.
    EXPECT_EQ(manager.shutdownsAtStop.load(), 2);
    EXPECT_FALSE(a.IsRunning());
    EXPECT_FALSE(b.IsRunning());
    EXPECT_EQ(a.finished.load(), 1);
    EXPECT_EQ(a.lastResult.load(), kRunComplete);
    EXPECT_TRUE(a.IsComplete());
    // Sessions are kept, with their BitTorrent sessions readable.
    EXPECT_TRUE(a.HasBitTorrentSession());
    // Polled rather than checked once, since IsStarted may still be true for a moment after
    // OnStopped has raised its counter.
    EXPECT_TRUE(WaitFor([&] { return !manager.IsStarted(); }));
    manager.StopAndJoin();
}

TEST(DownloaderManager, RestartResetsTheRecordAndKeepsTheIndex)
{
    struct Case {
        uint8_t restartSetting;
        int expectedRestarts;
    };
    // The same script asks for a restart in both cases. With the setting at 1 a second attempt
    // follows and made reaches 2; with 0 the first attempt is also the last.
    for (const Case c : {Case{1, 1}, Case{0, 0}}) {
        RunScript script;
        script.restartFirstAttempt = true;
        script.runResult = kRunStopped;
        ScriptedFactoryScope factory(script);
        CountingManager manager;
        CountingSession session(&manager);
        DownloadSettings settings;
        settings.restartOnVerifyError = c.restartSetting;
        settings.upnpMode = 0;
        ASSERT_TRUE(session.Configure(settings));
        manager.AddSession(&session);
        ASSERT_EQ(manager.Start(), 1);
        ASSERT_TRUE(WaitFor([&] { return session.finished.load() == 1; }));
        EXPECT_EQ(session.restarted.load(), c.expectedRestarts);
        EXPECT_EQ(session.GetRestartCount(), uint32_t(c.expectedRestarts));
        EXPECT_EQ(script.made.load(), 1 + c.expectedRestarts);
        // Each attempt adds 7 to a record that the attempt reset first.
        EXPECT_EQ(session.GetReport().brokenPieces, 7u);
        EXPECT_FALSE(session.IsHeld());
        if (c.expectedRestarts != 0) {
            EXPECT_EQ(session.indexAtRestart.load(), 0);
        }
        EXPECT_EQ(session.GetIndex(), 0);
        // The final attempt's session is kept, while an earlier one must be gone: after a restart
        // two were made, but one is alive.
        EXPECT_EQ(script.alive.load(), 1);
        // The session is declared after the manager and is therefore destroyed first, so the
        // manager has to be finished with it by this point.
        manager.StopAndJoin();
    }
}

TEST(DownloaderManager, FailedRunTellsTheManagerAndSendsTheReportOnlyAfterAStartedAnnounce)
{
    struct Case {
        uint32_t initializeResult;
        bool startedAnnounce;
        bool failed;
        std::size_t reports;
    };
    // Row one fails in Initialize, which gives kRunFailed and one SessionFailed call. The other
    // two end as kRunStopped and differ only in the started announce, which decides whether one
    // message or none is recorded.
    const Case cases[] = {
        {1, false, true, 0},
        {0, true, false, 1},
        {0, false, false, 0},
    };
    for (const Case& c : cases) {
        RecordingUsageStats stats;
        RunScript script;
        script.initializeResult = c.initializeResult;
        script.startedAnnounce = c.startedAnnounce;
        ScriptedFactoryScope factory(script);
        CountingManager manager;
        CountingSession session(&manager);
        session.GetReport().SetReportInfo("CSIM", "1", "enUS");
        DownloadSettings settings;
        settings.upnpMode = 0;
        ASSERT_TRUE(session.Configure(settings));
        manager.AddSession(&session);
        ASSERT_EQ(manager.Start(), 1);
        ASSERT_TRUE(WaitFor([&] { return session.finished.load() == 1; }));
        EXPECT_EQ(session.IsRunFailed(), c.failed);
        EXPECT_EQ(manager.failed.load(), c.failed ? 1 : 0);
        EXPECT_EQ(session.lastResult.load(), c.failed ? kRunFailed : kRunStopped);
        EXPECT_EQ(stats.Messages().size(), c.reports);
        EXPECT_EQ(session.GetReport().upnpState, 0);
        // Checked for every row, so the end time must be set even when Initialize fails.
        EXPECT_NE(session.GetReport().endTime, 0u);
        manager.StopAndJoin();
    }
}

TEST(DownloaderManager, UnmapWithoutAUPnPThreadAnswersAtOnce)
{
    CountingManager manager;
    CountingSession session(&manager);
    const auto start = std::chrono::steady_clock::now();
    // With no thread there is no mapping work to wait for, so the unmap request counts as done and
    // returns true.
    EXPECT_TRUE(session.UPnPControl("", kUnmapPort));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    DownloadSettings settings;
    settings.upnpMode = 0;
    session.Configure(settings);
    // With UPnP turned off no thread is started.
    EXPECT_FALSE(session.UPnPControl("127.0.0.1", 6881));
    EXPECT_TRUE(session.IsUPnPDone());
}

TEST(DownloaderManager, StopEndsABlockedRunAndEveryThreadIsJoined)
{
    RunScript script;
    script.blockUntilStopped = true;
    ScriptedFactoryScope factory(script);
    CountingManager manager;
    CountingSession session(&manager);
    manager.AddSession(&session);
    ASSERT_EQ(manager.Start(), 1);
    // The run must have begun before the stop is sent. A session stopped earlier would end without
    // calling OnFinished, and the result and shutdown checks below would not hold.
    ASSERT_TRUE(WaitFor([&] { return script.runs.load() == 1; }));
    manager.StopAndJoin();
    EXPECT_EQ(manager.stopped.load(), 1);
    EXPECT_FALSE(session.IsRunning());
    EXPECT_FALSE(session.HasThread());
    EXPECT_EQ(session.lastResult.load(), kRunStopped);
    EXPECT_EQ(script.shutdowns.load(), 1);
    // The kept manager may start again; the session runs a second time.
    ASSERT_EQ(manager.Start(), 1);
    // The counters carry on across starts, so the second run shows as 2 here and the second stop
    // as 2 below.
    ASSERT_TRUE(WaitFor([&] { return script.runs.load() == 2; }));
    manager.StopAndJoin();
    EXPECT_EQ(manager.stopped.load(), 2);
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
