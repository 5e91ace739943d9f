/*
 * Runs InstallerThreadMain on a real thread with a fake start-up function and checks the run
 * state, the exit status and how often start-up was called. The fake runs on the engine thread
 * while the tests set and read its controls from their own, so those controls are atomics. A
 * typical test starts the thread, waits for kWaiting, quits and joins, and then reads the results.
 */
#include "App/EngineThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {
namespace {

std::atomic<int> gStartUps{0};
std::atomic<bool> gStartUpResult{true};
// The standalone flag each start-up leaves, by call.
std::atomic<int> gStandaloneRuns{0};
// The call that fails because the bundle has nothing left, quietly or not.
std::atomic<int> gLastCall{0};
std::atomic<bool> gQuietEnd{false};

bool FakeStartUp()
{
    // Calls count from 1. With gStandaloneRuns at 1, call 1 sets restartMode to 1 and call 2 sets
    // it to 0, which ends the repetition.
    const int call = ++gStartUps;
    GetInstallerState().restartMode = call <= gStandaloneRuns.load() ? 1 : 0;
    // A gLastCall of 0 matches no call, so this failure is off by default.
    if (call == gLastCall.load()) {
        if (gQuietEnd.load()) EngineThread::EndChainQuietly();
        return false;
    }
    return gStartUpResult.load();
}

bool WaitForState(int32_t state)
{
    // Polls up to 2000 times with a 1 ms sleep, so a thread that never gets there fails the test
    // after some two seconds and does not hang it here.
    for (int i = 0; i < 2000; ++i) {
        if (EngineThread::GetRunState() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class AppEngineThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        EngineThread::ResetForTesting();
        EngineThread::SetStartUpFunction(&FakeStartUp);
        gStartUps = 0;
        gStartUpResult = true;
        gStandaloneRuns = 0;
        gLastCall = 0;
        gQuietEnd = false;
    }
    void TearDown() override
    {
        // Join first: the thread still uses the start-up function and the engine state reset
        // below, and destroying a joinable std::thread terminates the process.
        if (thread_.joinable()) thread_.join();
        EngineThread::SetStartUpFunction(nullptr);
        GetInstallerState().restartMode = 0;
        InstallerEngine::Reset();
        EngineThread::ResetForTesting();
    }
    void Start() { thread_ = std::thread([] { EngineThread::InstallerThreadMain(nullptr); }); }
    std::thread thread_;
};

TEST_F(AppEngineThread, AFailedStartUpQuitsWithoutWaiting)
{
    gStartUpResult = false;
    Start();
    thread_.join();
    EXPECT_EQ(EngineThread::GetRunState(), EngineThread::kStartUpFailed);
    EXPECT_EQ(EngineThread::GetExitStatus(), 1);
    EXPECT_TRUE(EngineThread::HasEnded());
}

TEST_F(AppEngineThread, WithNothingToRunTheThreadWaitsUntilQuit)
{
    Start();
    ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
    EXPECT_FALSE(EngineThread::HasEnded());
    EngineThread::QuitInstaller();
    thread_.join();
    EXPECT_EQ(EngineThread::GetRunState(), EngineThread::kRunning);
    EXPECT_TRUE(EngineThread::HasEnded());
    EXPECT_EQ(EngineThread::GetExitStatus(), 0);
    EXPECT_EQ(gStartUps.load(), 1);
}

TEST_F(AppEngineThread, AStandaloneBundleRunsStartUpAgainUnlessStopped)
{
    gStandaloneRuns = 1;
    Start();
    ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
    EngineThread::QuitInstaller();
    // The thread went through state 2 and waits after the second start-up.
    EXPECT_FALSE(EngineThread::HasEnded());
    // Right after the quit the state may still be the first kWaiting, so the second start-up has
    // to be seen before the state is checked again.
    for (int i = 0; i < 2000 && gStartUps.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
    EXPECT_EQ(gStartUps.load(), 2);
    EngineThread::QuitInstaller();
    thread_.join();
    EXPECT_TRUE(EngineThread::HasEnded());
}

// The start-up after the last component patch ends the chain: quietly, the
// exit status is the last run's; as a failure, it is 1.
TEST_F(AppEngineThread, AChainThatEndsQuietlyKeepsTheLastRunsStatus)
{
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet);
        // The failed start-up's quit stopped the engine.
        InstallerEngine::Reset();
        EngineThread::ResetForTesting();
        gStartUps = 0;
        // Start-up 1 succeeds with the standalone flag set, so the quit leads to start-up 2, which
        // is gLastCall and fails.
        gStandaloneRuns = 2;
        gLastCall = 2;
        gQuietEnd = quiet;
        Start();
        ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
        EngineThread::QuitInstaller();
        thread_.join();
        EXPECT_EQ(gStartUps.load(), 2);
        EXPECT_EQ(EngineThread::GetRunState(), EngineThread::kStartUpFailed);
        EXPECT_EQ(EngineThread::GetExitStatus(), quiet ? 0 : 1);
    }
}

TEST_F(AppEngineThread, AStopEndsEvenAStandaloneBundle)
{
    // Five standalone runs would allow further start-ups, so a count of 1 shows that the stop
    // ended the chain.
    gStandaloneRuns = 5;
    Start();
    ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
    InstallerEngine::RequestStop();
    EngineThread::QuitInstaller();
    thread_.join();
    EXPECT_EQ(gStartUps.load(), 1);
    EXPECT_EQ(EngineThread::GetRunState(), EngineThread::kRunning);
}

TEST_F(AppEngineThread, AUserQuitWhileWaitingStopsAndEnds)
{
    gStandaloneRuns = 5;
    Start();
    ASSERT_TRUE(WaitForState(EngineThread::kWaiting));
    EXPECT_TRUE(EngineThread::RequestQuit());
    thread_.join();
    EXPECT_EQ(gStartUps.load(), 1);
    // Once the thread has ended there is nothing left to quit, and the request reports false.
    EXPECT_FALSE(EngineThread::RequestQuit());
}

}  // namespace
}  // namespace Corvalde::Installer
