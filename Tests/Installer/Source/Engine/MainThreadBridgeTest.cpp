/*
 * Checks the free functions that worker code calls to reach the user interface, with a bridge
 * installed through SetMainThreadBridge. ScriptedBridge records calls and gives prepared answers,
 * and HeadlessBridge runs a real main loop and prints to stderr. Where threads are involved, the
 * test thread plays the main thread: it must pump or run the loop before it joins a worker that
 * waits on it. The last tests cover the option table and the starting values of the installer
 * state.
 */
#include "Engine/MainThreadBridge.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Engine/ApplicationServices.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "ScriptedBridge.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::ScriptedBridge;

// Matches the function pointer and void* that RunOnMainThread takes. The argument must point to a
// std::atomic<int>, since the cast checks nothing.
void Increment(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

class EngineBridge : public ::testing::Test {
protected:
    // Tests install bridges that live on their own stack, so the global pointer must not outlast
    // the test.
    void TearDown() override { SetMainThreadBridge(nullptr); }
};

TEST_F(EngineBridge, FreeFunctionsForwardToTheInstalledBridge)
{
    ScriptedBridge bridge;
    SetMainThreadBridge(&bridge);
    ShowProgressSheet("notes.html");
    SetProgressMessage("Copying", "", 1);
    PostProgressValue(0.0f, 0, "");  // dropped
    PostProgressValue(0.5f, 0, "");
    DisableProgressStop();
    ToggleMainWindow();
    HideProgressSheet();
    PostCompletionNotice("App", "Done");
    RestartComputer("r");
    QuitInstaller();
    EXPECT_EQ(PlaySound("Audio\\InstallFailed.wav", 0, 40).code, 0);
    std::vector<std::string> names;
    for (const auto& call : bridge.Calls()) names.push_back(call.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ShowProgressSheet", "SetProgressMessage", "PostProgressValue",
                                               "DisableProgressStop", "ToggleMainWindow", "HideProgressSheet",
                                               "PostCompletionNotice", "RestartComputer", "QuitInstaller",
                                               "PlaySound"}));
    EXPECT_EQ(bridge.Calls()[0].texts[0], "notes.html");
}

TEST_F(EngineBridge, InstallProgressPostsReachTheBridge)
{
    ScriptedBridge bridge;
    SetMainThreadBridge(&bridge);
    InstallProgress progress;
    for (int step = 0; step <= 10000; ++step) progress.SetProgress(static_cast<float>(step) / 10000.0f);
    // Throttled to steps of 0.001: about a thousand posts, not ten thousand.
    EXPECT_GT(bridge.GetProgressPosts(), 900u);
    EXPECT_LE(bridge.GetProgressPosts(), 1001u);
    SetMainThreadBridge(nullptr);
    const std::size_t before = bridge.GetProgressPosts();
    // A new object, so that no value remembered by the first one could hold the post back; only
    // the missing bridge can.
    InstallProgress later;
    later.SetProgress(0.5f);
    EXPECT_EQ(bridge.GetProgressPosts(), before);
}

TEST_F(EngineBridge, WaitingCallsRunOnTheMainThreadOrInlineThere)
{
    ScriptedBridge bridge;
    SetMainThreadBridge(&bridge);
    std::atomic<int> count{0};
    // A queued call would never return here, because the thread that waits is also the one that
    // would have to pump.
    RunOnMainThread(&Increment, &count, true);  // we are the main thread
    EXPECT_EQ(count.load(), 1);

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        RunOnMainThread(&Increment, &count, true);
        returned = true;
    });
    // Runs the worker's one call on this thread. It has to come before join, as the worker stays
    // blocked in its waiting call until then.
    bridge.PumpUntil(1);
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(count.load(), 2);
}

TEST_F(EngineBridge, ProgressOKCanBeHeld)
{
    ScriptedBridge bridge;
    SetMainThreadBridge(&bridge);
    bridge.HoldProgressOK(true);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        WaitForProgressOK();
        returned = true;
    });
    // Without this wait, the check below could pass merely because the worker had not started yet.
    bridge.WaitForCall("WaitForProgressOK");
    EXPECT_FALSE(returned.load());
    bridge.ReleaseProgressOK();
    worker.join();
    EXPECT_TRUE(returned.load());
}

struct LoopWork {
    std::atomic<int> ran{0};
};

void Worker(void* argument)
{
    auto* work = static_cast<LoopWork*>(argument);
    // The first two calls return at once and the third waits, so both kinds go through the loop.
    for (int i = 0; i < 3; ++i) RunOnMainThread(&Increment, &work->ran, i == 2);
}

TEST_F(EngineBridge, HeadlessLoopEndsWithItsThreadsOrOnQuit)
{
    HeadlessBridge bridge;
    SetMainThreadBridge(&bridge);
    LoopWork work;
    ASSERT_TRUE(StartDetachedThread(&Worker, &work));
    ASSERT_TRUE(StartDetachedThread(&Worker, &work));
    bridge.RunMainLoop();
    // Two workers with three calls each make 6, and the loop may not return before all of them
    // have run.
    EXPECT_EQ(work.ran.load(), 6);
    EXPECT_EQ(bridge.GetLiveThreads(), 0);

    // Quit ends the loop while a thread still runs.
    std::atomic<bool> release{false};
    struct Hold {
        std::atomic<bool>* release;
    } hold{&release};
    ASSERT_TRUE(StartDetachedThread(
        [](void* argument) {
            auto* h = static_cast<Hold*>(argument);
            // The thread asks to quit and then spins until released, so it is certainly alive when
            // the first loop below returns.
            QuitInstaller();
            while (!h->release->load()) std::this_thread::yield();
        },
        &hold));
    bridge.RunMainLoop();
    EXPECT_EQ(bridge.GetLiveThreads(), 1);
    // Lets the thread finish. Both release and hold are on this stack, so the test must not return
    // before the thread has ended.
    release = true;
    bridge.RunMainLoop();  // returns once the thread has ended
    EXPECT_EQ(bridge.GetLiveThreads(), 0);

    // The headless sheet answers as configured.
    bridge.SetErrorSheetAnswer(2);
    StatusList list{{3, STL::String("e")}};
    // The headless sheet prints its entries to stderr instead of showing them; code 3 comes out as
    // an ERROR line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShowErrorSheet(list, "Heading", "OK", "Cancel"), 2);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("  ERROR: e"), std::string::npos);
}

TEST_F(EngineBridge, ScriptedDiscRequestsAreRecordedAndAnsweredInTurn)
{
    ScriptedBridge bridge;
    SetMainThreadBridge(&bridge);
    // One answer for two requests: the first takes it, the second finds the queue empty.
    bridge.QueueDiscAnswer("\\media\\GAMMA1\\");
    EXPECT_EQ(std::string(RequestDisc("GAMMA1", "Data\\check.bin", "Gamma Disc 1").c_str()), "\\media\\GAMMA1\\");
    EXPECT_EQ(std::string(RequestDisc("GAMMA2", nullptr, "Gamma Disc 2").c_str()), "") << "nothing queued: a cancel";
    const auto calls = bridge.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "RequestDisc");
    EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"GAMMA1", "Data\\check.bin", "Gamma Disc 1"}));
    // The null file name of the second request is recorded as an empty text.
    EXPECT_EQ(calls[1].texts, (std::vector<std::string>{"GAMMA2", "", "Gamma Disc 2"}));
}

// The headless bridge looks through the stand-in's volumes, here the
// sub-folders of a temporary folder.
class EngineHeadlessDisc : public EngineBridge {
protected:
    void SetUp() override
    {
        GetStandInApplicationServices().SetVolumesFolder(volumes_.Path().c_str());
        SetMainThreadBridge(&bridge_);
    }
    // Removes the bridge while bridge_ still exists, then resets the volumes folder, a global
    // setting that would otherwise name a deleted temporary folder in later tests.
    void TearDown() override
    {
        EngineBridge::TearDown();
        GetStandInApplicationServices().SetVolumesFolder(nullptr);
    }
    std::string Root(const std::string& name) const
    {
        std::string root = volumes_.Path() + "/" + name + "/";
        for (char& c : root)
            if (c == '/') c = '\\';
        return root;
    }
    Testing::TempFolder volumes_;
    HeadlessBridge bridge_;
};

TEST_F(EngineHeadlessDisc, LooksOnceByDefaultAndSaysWhatItAsksFor)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::string(RequestDisc("GAMMA1", "check.bin", "Gamma Disc 1").c_str()), "");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "disc request: Gamma Disc 1 (volume \"GAMMA1\", file \"check.bin\")\n");

    std::filesystem::create_directories(volumes_.Path() + "/GAMMA1");
    EXPECT_EQ(std::string(RequestDisc("gamma1", "check.bin", "Gamma Disc 1").c_str()), "") << "the file is missing";
    volumes_.Write("GAMMA1/check.bin", "x");
    testing::internal::CaptureStderr();
    // The volume name matches without regard to case, and the answer carries the folder's own
    // spelling.
    EXPECT_EQ(std::string(RequestDisc("gamma1", "check.bin", "Gamma Disc 1").c_str()), Root("GAMMA1"));
    testing::internal::GetCapturedStderr();
}

TEST_F(EngineHeadlessDisc, WaitsForADiscThatArrivesAndGivesUpAfterTheWait)
{
    bridge_.SetDiscWait(30000);
    // RequestDisc blocks this thread, so the folder has to appear from another one, 200 ms into a
    // wait of up to 30000 ms.
    std::thread inserter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::filesystem::create_directories(volumes_.Path() + "/GAMMA2");
    });
    testing::internal::CaptureStderr();
    // Returns with the disc, long before the wait has passed.
    EXPECT_EQ(std::string(RequestDisc("GAMMA2", "", "Gamma Disc 2").c_str()), Root("GAMMA2"));
    inserter.join();

    // No GAMMA3 folder is ever made, so this request must use up its whole 600 ms.
    bridge_.SetDiscWait(600);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string(RequestDisc("GAMMA3", "", "Gamma Disc 3").c_str()), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600)) << "gave up early";
    testing::internal::GetCapturedStderr();
}

TEST(EngineOptions, AnOptionNotGivenIsEmpty)
{
    EXPECT_STREQ(GetOption(kOptionNoPatchNotes), "");
    EXPECT_STREQ(GetOption(999), "");
    SetOption(kOptionNondestructive, "1");
    EXPECT_STREQ(GetOption(kOptionNondestructive), "1");
    // Null clears the option again, which also keeps the setting from leaking into later tests.
    SetOption(kOptionNondestructive, nullptr);
    EXPECT_STREQ(GetOption(kOptionNondestructive), "");
}

TEST(EngineOptions, NamesFindTheirIndicesExactly)
{
    EXPECT_EQ(FindOptionIndex("path"), kOptionPath);
    EXPECT_EQ(FindOptionIndex("weaksignaturecheck"), kOptionWeakSignatureCheck);
    EXPECT_EQ(FindOptionIndex("skippostlaunch"), kOptionSkipPostLaunch);
    EXPECT_EQ(FindOptionIndex("hiddenPort"), kOptionHiddenPort);
    EXPECT_EQ(FindOptionIndex("xml"), kOptionXml);
    // Index 0 means not found. The match is exact in case and length: "hiddenport" misses
    // "hiddenPort", and a trailing blank is enough to fail.
    for (const char* unknown : {"", "hiddenport", "WeakSignatureCheck", "weaksignaturecheck ", "nosuch"})
        EXPECT_EQ(FindOptionIndex(unknown), 0u) << unknown;
    EXPECT_EQ(FindOptionIndex(nullptr), 0u);
}

TEST(EngineState, SecondSliceStartsWithItsInitialValues)
{
    InstallerState state;
    EXPECT_TRUE(state.archiveViewDirty);
    EXPECT_EQ(state.archivePriority, 6000u);
    EXPECT_EQ(state.passNumber, 0);
    EXPECT_EQ(state.consumedDiskSpace, 0u);
    EXPECT_TRUE(state.repackBackupPath.empty());
    EXPECT_TRUE(state.commonArchives.empty());
    InstallerStatus out;
    // TryPop on an empty queue returns false, so it can be called without checking first.
    EXPECT_FALSE(state.statusQueue.TryPop(out));
    state.statusQueue.Push({2, STL::String("w")});
    EXPECT_TRUE(state.statusQueue.TryPop(out));
    EXPECT_EQ(out.code, 2);
}

}  // namespace
}  // namespace Corvalde::Installer
