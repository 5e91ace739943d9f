// The bridge's waiting rules against a real main loop on the test thread:
// what waits and what does not, dialogs opened from the main thread, one
// dialog of a kind at a time, and progress moving while a dialog is open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "App/AppBridge.h"
#include "UiTestSupport.h"

namespace Corvalde::Installer {
namespace {

using namespace std::chrono_literals;

// The test thread owns the front end's loop and so plays the main thread, while workers play the
// engine. A bridge call reaches the model only when the test serves the loop or makes the call
// itself. The members are declared in the order in which they refer to one another.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ui::Testing::OpenTestSkin();
        Global::InstallerProductData().Set("DisplayProductName", "Demo Product");
        GetInstallerEngine().stopFlag = false;
        // The search reads discRoot afresh each time, so a test makes the disc appear by assigning
        // it.
        model.SetDiscServices([this](const std::string&, const std::string&) { return discRoot; }, [] {});
    }
    void TearDown() override { GetInstallerEngine().stopFlag = false; }

    // Serves the loop until done answers true.
    void RunUntil(const std::function<bool()>& done) { frontEnd.Loop().RunNested(done); }
    // Keeps the loop awake so RunNested re-checks its predicate.
    void Tick() {
        // Set before the thread starts, which would otherwise leave its loop at once.
        ticking = true;
        ticker = std::thread([this] {
            while (ticking) {
                frontEnd.Loop().Post([] {});
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void StopTicking() {
        ticking = false;
        // A test that called Tick must get here before the fixture goes, because destroying a
        // joinable std::thread ends the process. Without a ticker this does nothing.
        if (ticker.joinable()) ticker.join();
    }

    NullFrontEnd frontEnd;
    Ui::UiModel model{frontEnd};
    AppBridge bridge{model, frontEnd};
    std::string discRoot;
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

TEST_F(BridgeTest, ShowWaitsAndPostsDoNot) {
    std::atomic<int> step{0};
    std::thread worker([&] {
        // These five calls must all return although nobody serves the loop yet.
        bridge.SetProgressMessage("posted", "", 0);
        bridge.PostProgressValue(0.0f, 0, nullptr);
        bridge.PostProgressValue(0.25f, 0, nullptr);
        bridge.DisableProgressStop();
        bridge.ToggleMainWindow();
        step = 1;
        bridge.ShowProgressSheet("");
        step = 2;
        bridge.PostProgressValue(0.5f, 0, nullptr);
        bridge.HideProgressSheet();
        step = 3;
    });
    while (step.load() < 1) std::this_thread::sleep_for(1ms);
    // Gives a show that failed to wait the time to reach step 2.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(step.load(), 1);  // the show waits for the main thread
    Tick();
    RunUntil([&] { return step.load() == 3; });
    StopTicking();
    worker.join();
    // 0.5 is exact in float and in double, so it can be compared directly.
    EXPECT_EQ(model.Progress().bar.pos, 0.5);
    EXPECT_FALSE(model.Progress().visible);
}

TEST_F(BridgeTest, SetProgressMessageFormatsThroughTheTable) {
    Global::InstallerLocalization().Set("Copying%s", "Copying %s now");
    bridge.ShowProgressSheet("");
    // A text in braces is looked up in the table and formatted. With the empty text in the next
    // call, the message is taken as it stands, so its percent sign and braces survive.
    bridge.SetProgressMessage("a.txt", "{Copying%s}", 7);
    bridge.SetProgressMessage("100% raw {x}", "", 0);
    std::string first;
    // Queued after both messages, so it already sees the second one.
    frontEnd.Loop().Post([&] { first = model.Progress().message; });
    Tick();
    RunUntil([&] { return model.Progress().message == "100% raw {x}"; });
    StopTicking();
    EXPECT_EQ(first, "100% raw {x}");
}

TEST_F(BridgeTest, AnErrorDialogFromTheMainThreadIsModalForItsCaller) {
    bridge.ShowProgressSheet("");
    StatusList statuses{InstallerStatus{3, STL::String("broken")}};
    // Queued before the dialog opens, because ShowErrorSheet does not return to the test until it
    // is answered. It has to serve the loop itself for this to run.
    frontEnd.Loop().Post([&] {
        // Progress posted while the dialog is open still arrives.
        bridge.PostProgressValue(0.4f, 0, nullptr);
        // Queued behind the progress value, so the bar has moved by the time this runs.
        frontEnd.Loop().Post([&] {
            EXPECT_TRUE(model.ErrorSheetOpen());
            // 0.4f widened to double is about 0.400000006, not 0.4, so the expected value takes
            // the same route.
            EXPECT_EQ(model.Progress().bar.pos, static_cast<double>(0.4f));
            model.ClickedErrorSheetButton2();
        });
    });
    EXPECT_EQ(bridge.ShowErrorSheet(statuses, "Heading", "OK", "Cancel"), 2);
    EXPECT_FALSE(model.ErrorSheetOpen());
}

TEST_F(BridgeTest, ASecondDialogWaitsForTheFirstAndProgressMovesMeanwhile) {
    bridge.ShowProgressSheet("");
    StatusList statuses{InstallerStatus{2, STL::String("careful")}};
    std::atomic<int> answers{0};
    std::atomic<int> overlap{0};
    auto ask = [&] {
        // Each caller adds 1 for the first button, so the sum of 2 shows that both were answered.
        answers += bridge.ShowErrorSheet(statuses, "Heading", "OK", nullptr);
    };
    std::thread first(ask), second(ask);
    std::thread progress([&] {
        for (int i = 1; i <= 50; ++i) {
            bridge.PostProgressValue(i / 100.0f, 0, nullptr);
            std::this_thread::sleep_for(1ms);
        }
    });
    Tick();
    int closedDialogs = 0;
    RunUntil([&] { return model.ErrorSheetOpen(); });
    double seen = model.Progress().bar.pos;
    // The values end at 50 / 100 = 0.5. If that one had arrived before seen was read, nothing
    // larger would follow, and without the second condition this would wait for good.
    RunUntil([&] { return model.Progress().bar.pos > seen || model.Progress().bar.pos >= 0.5; });
    EXPECT_TRUE(model.ErrorSheetOpen());
    while (closedDialogs < 2) {
        RunUntil([&] { return model.ErrorSheetOpen(); });
        model.ClickedErrorSheetButton1();
        ++closedDialogs;
        // The loop is not served between the click and this line, so a dialog still open here
        // would mean that both were open at once.
        if (model.ErrorSheetOpen()) ++overlap;
    }
    first.join();
    second.join();
    progress.join();
    StopTicking();
    EXPECT_EQ(answers.load(), 2);
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(BridgeTest, WaitForOKBlocksUntilOK) {
    bridge.ShowProgressSheet("");
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        bridge.WaitForProgressOK();
        returned = true;
    });
    Tick();
    // The button changes once the worker's wait has reached the model.
    RunUntil([&] { return model.Progress().stop.mode == Ui::ButtonMode::OK; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    model.PressProgressButton();
    // Joined without serving the loop: the press alone must release the worker.
    worker.join();
    StopTicking();
    EXPECT_TRUE(returned.load());
}

TEST_F(BridgeTest, DiscRequestEndsWithTheRootOrWithAStop) {
    STL::String found;
    std::thread worker([&] { found = bridge.RequestDisc("DISC2", "Data\\x.qpk", "Disc 2"); });
    Tick();
    RunUntil([&] { return model.DiscDialogOpen(); });
    // The dialog is already open with no root found; a later search finds this one and closes it.
    frontEnd.Loop().Post([&] { discRoot = "/m/cd/"; });
    RunUntil([&] { return !model.DiscDialogOpen(); });
    worker.join();
    EXPECT_EQ(std::string(found.c_str()), "/m/cd/");

    discRoot.clear();
    std::thread waiting([&] { found = bridge.RequestDisc("DISC2", "", "Disc 2"); });
    RunUntil([&] { return model.DiscDialogOpen(); });
    // A stop must end the wait as well. found still holds the root from the first request, so the
    // empty result shows that it was replaced.
    GetInstallerEngine().stopFlag = true;
    RunUntil([&] { return !model.DiscDialogOpen(); });
    waiting.join();
    StopTicking();
    EXPECT_TRUE(found.empty());
}

TEST_F(BridgeTest, TransferStatusAndCancel) {
    // 1572864 / 1048576 is 1.5 MB, 2147483648 / 1073741824 is 2.0 GB, and 512 is below 1024 and
    // stays in bytes. The total is passed first but printed second.
    EXPECT_EQ(Ui::MakeTransferStatus(2147483648ull, 0, 1572864, 512).text, "1.5 MB / 2.0 GB - 512 B/s");
    FormatTransferStatus(1, 2, 3, 4);  // a value below 0 changes nothing
    // With no dialog open there is nothing to answer, and the result stays 0.
    bridge.CancelErrorDialog();
    EXPECT_EQ(model.GetErrorResult(), 0);
}

}  // namespace
}  // namespace Corvalde::Installer
