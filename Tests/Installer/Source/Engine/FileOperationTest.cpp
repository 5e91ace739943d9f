/*
 * Checks what an operation gets from its base class, how operations share out the progress bar,
 * and how results are combined. Two small operation classes stand in for real ones: one keeps the
 * default phases and the other reports a fixed weight and size. The progress test computes the
 * weights first, then lets each operation open its range in list order while a hook records the
 * posted positions. Progress and installer state are shared by the process, so the tests restore
 * them or compare only differences.
 */
#include "Engine/FileOperation.h"

#include <vector>

#include <gtest/gtest.h>

#include "Engine/InstallProgress.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {
namespace {

// Overrides just Validate and Execute, so the other phases called on it run the base class code.
// Execute fails on purpose, to show that its result reaches the caller.
class Minimal : public FileOperation {
public:
    InstallerResult Validate() override { return {}; }
    InstallerResult Execute() override { return {3, STL::String("failed")}; }
};

class Weighted : public Minimal {
public:
    InstallerResult CalculateDiskSpaceAndInstallDuration() override
    {
        weight = 0.25f;
        // 5 << 30 is 5,368,709,120, which a 32-bit count would cut to 1 GiB. The ull suffix makes
        // the shift itself 64 bits wide.
        byteCount = 5ull << 30;  // more than 4 GiB
        return {};
    }
};

// The hook is a plain function with no context argument, so what it records has to live outside
// the test.
std::vector<float> gPosts;
void Record(float fraction, int32_t, const char*)
{
    gPosts.push_back(fraction);
}

TEST(EngineFileOperation, DefaultsSucceedAndWaitForEarlierJobs)
{
    Minimal operation;
    EXPECT_EQ(operation.weight, 0.0f);
    EXPECT_EQ(operation.byteCount, 0u);
    using Phase = InstallerResult (FileOperation::*)();
    for (Phase phase : {&FileOperation::CalculateDiskSpaceAndInstallDuration, &FileOperation::ConflictCheck,
                        &FileOperation::Preflight, &FileOperation::Preload, &FileOperation::Postflight}) {
        // Calls through base class member pointers are still virtual; the defaults run because
        // Minimal doesn't override these phases.
        const InstallerResult result = (operation.*phase)();
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.message.empty());
    }
    EXPECT_EQ(operation.weight, 0.0f);
    EXPECT_EQ(operation.GetJobSyncFlags(), 2u);
    EXPECT_TRUE(IsFailure(operation.Execute()));
}

TEST(EngineFileOperation, CountExecutedAddsOneToTheState)
{
    Minimal operation;
    // The counter belongs to the shared state and may already have been raised, so only the
    // difference is checked.
    const int32_t before = GetInstallerState().executedOperations;
    operation.CountExecuted();
    operation.CountExecuted();
    EXPECT_EQ(GetInstallerState().executedOperations, before + 2);
}

TEST(EngineFileOperation, BeginProgressTilesThePhaseInListOrder)
{
    InstallProgress& progress = GetInstallProgress();
    const PostProgressHook previous = SetPostProgressHook(Record);
    progress.Reset();
    gPosts.clear();

    Weighted first;
    Minimal empty;  // no duration: an empty range at the accumulator
    Weighted last;
    first.CalculateDiskSpaceAndInstallDuration();
    last.CalculateDiskSpaceAndInstallDuration();
    EXPECT_EQ(first.byteCount + last.byteCount, 10ull << 30);
    // BeginProgress starts a range at the accumulated weight and then adds the operation's own.
    // From 0 the ranges are 0 to 0.25, 0.25 to 0.25 and 0.25 to 0.5.
    progress.SetWeight(0.0f);
    for (FileOperation* operation : {static_cast<FileOperation*>(&first), static_cast<FileOperation*>(&empty),
                                     static_cast<FileOperation*>(&last)}) {
        bool pushed = false;
        operation->BeginProgress(pushed);
        EXPECT_TRUE(pushed);
        EXPECT_EQ(progress.GetDepth(), 2u);
        progress.SetProgress(1.0f);
        // BeginProgress leaves its range open and says so through pushed; the caller has to pop
        // it, or the next range would nest inside this one.
        progress.PopRange();
    }
    EXPECT_FLOAT_EQ(progress.GetWeight(), 0.5f);
    // first: 0 then 0.25; the empty one at 0.25 posts nothing new; last ends at 0.5.
    ASSERT_EQ(gPosts.size(), 2u);
    EXPECT_FLOAT_EQ(gPosts[0], 0.251f);
    EXPECT_FLOAT_EQ(gPosts[1], 0.501f);
    SetPostProgressHook(previous);
    progress.Reset();
}

TEST(EngineResult, TheWorstWinsAndAmongEqualsTheLater)
{
    struct Case {
        InstallerResult kept;
        InstallerResult next;
        int32_t code;
        const char* message;
    } const cases[] = {
        {{2, STL::String("first")}, {2, STL::String("second")}, 2, "second"},
        {{3, STL::String("error")}, {2, STL::String("warning")}, 3, "error"},
        {{1, STL::String("message")}, {4, STL::String("")}, 4, ""},
        {{0, STL::String("")}, {0, STL::String("later")}, 0, "later"},
    };
    for (const Case& c : cases) {
        InstallerResult kept = c.kept;
        // A code at least as high as the kept one replaces both code and message. So 2 after 2
        // gives "second", 2 after 3 changes nothing, and 4 after 1 wins even with an empty
        // message.
        FoldResult(kept, c.next);
        EXPECT_EQ(kept.code, c.code);
        EXPECT_EQ(kept.message, c.message);
    }
    EXPECT_FALSE(IsFailure({2, STL::String()}));
    EXPECT_TRUE(IsFailure({3, STL::String()}));
    const InstallerStatus status = MakeSuccessResult();
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(status.message.empty());
}

}  // namespace
}  // namespace Corvalde::Installer
