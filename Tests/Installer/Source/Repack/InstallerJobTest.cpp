/*
 * Tests the pieces that repack jobs are built from: the reference-counted data objects handed
 * between jobs, the chaining of jobs, and the progress step. The data tests watch the reference
 * count of a shared file unit to see who still holds it. The chain tests submit jobs with preset
 * results, let them run, and compare the statuses and run counts. The progress test works on
 * process-wide state, so it resets that state before and after.
 */
#include "Repack/InstallerJob.h"

#include <atomic>

#include <gtest/gtest.h>

#include "Engine/InstallProgress.h"
#include "Quarry/QFile.h"
#include "RepackJobFixture.h"
#include "Repack/HQFileJobData.h"
#include "Repack/JobTypes.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/RepackTargetData.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Counts the handles that share the unit behind this one, so a second handle can observe when
// another holder lets go.
int32_t UnitReferences(QFileHandle* handle) { return QFileGetUnit(handle)->refCount.load(); }

TEST(JobData, EmptyBufferHasNoBytesAndAttachedHandleGoesFirst)
{
    RefPtr<ManagedBuffer<0>> empty(new ManagedBuffer<0>(0));
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->GetHandle(), nullptr);

    // A memory unit over the buffer's own bytes, attached to that buffer:
    // the unit is released before the bytes go (ASan sees any other order).
    RefPtr<ManagedBuffer<0>> buffer(new ManagedBuffer<0>(64));
    QFileHandle* unit = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&unit, buffer.Get()));
    buffer->AttachHandle(unit);
    ASSERT_NE(buffer->GetHandle(), nullptr);
    EXPECT_NE(buffer->GetHandle(), unit) << "a holder of its own";
    EXPECT_EQ(UnitReferences(unit), 2);
    QFileHandle* keep = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&keep, nullptr));
    // The keep handle now shares the unit, making three holders: unit, the buffer's own handle and
    // keep. Closing unit leaves two, and resetting the buffer leaves one. Without keep there would
    // be no handle left to read the count through.
    QFileCopyFileRef(keep, unit);
    QFileCloseFile(unit);
    EXPECT_EQ(UnitReferences(keep), 2);
    buffer.Reset();
    EXPECT_EQ(UnitReferences(keep), 1);
    QFileCloseFile(keep);
}

TEST(JobData, FileDataClosesItsHandleAndTargetDataLeavesTheItemOpen)
{
    QFileHandle* unit = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&unit, nullptr));
    QFileHandle* watch = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&watch, nullptr));
    QFileCopyFileRef(watch, unit);
    {
        // The data object takes over the caller's handle without adding a reference, so the count
        // stays at 2 and the test must not close unit itself.
        RefPtr<HQFileJobData> data(new HQFileJobData(unit));
        EXPECT_EQ(UnitReferences(watch), 2);
    }
    EXPECT_EQ(UnitReferences(watch), 1) << "the last reference closed the handle";
    QFileCloseFile(watch);

    RecordingTarget target;
    QFileHandle* item = nullptr;
    {
        RefPtr<RepackTargetData> data(new RepackTargetData(&target));
        EXPECT_EQ(data->GetFile(), nullptr);
        EXPECT_EQ(data->Open("a.txt", "src/a.txt", 7, "").code, 0);
        item = data->GetFile();
        EXPECT_NE(item, nullptr);
    }
    // Unlike the file data above, dropping the target data doesn't end the item. Whoever holds the
    // item must still close or abort it, so the test drops it by hand.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"Open a.txt 7 1024"})) << "no Close, no Abort";
    EXPECT_EQ(target.openHandles, 1);
    target.Drop(item);
}

class InstallerJobChain : public RepackJobFixture {};

TEST_F(InstallerJobChain, FailureAtTheHeadIsOneStatusAndNothingAfterRuns)
{
    std::atomic<int> headRuns{0};
    std::atomic<int> laterRuns{0};
    // Two of the later jobs would report errors of their own if they ran, so a single status
    // proves that the failure stopped the whole rest of the chain.
    ASSERT_TRUE(SubmitChain({{new TestJob(JobTypes::kRead, 0, kResultError, &headRuns), 0},
                             {new TestJob(JobTypes::kDecompress, 1, 0, &laterRuns), 0},
                             {new TestJob(JobTypes::kCompress, 1, kResultError, &laterRuns), 0},
                             {new TestJob(JobTypes::kWrite, 1, kResultError, &laterRuns), 0}}));
    RunDry();
    const std::vector<InstallerStatus> statuses = TakeStatuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, kResultError);
    EXPECT_EQ(Text(statuses[0].message), "status 3");
    EXPECT_EQ(headRuns.load(), 1);
    EXPECT_EQ(laterRuns.load(), 0);
}

// The results path: the engine's drain takes the job's status off the
// queue, and a warning lets the chain go on.
TEST_F(InstallerJobChain, DrainReturnsTheWorstStatusOfTheJobs)
{
    std::atomic<int> runs{0};
    ASSERT_TRUE(SubmitChain({{new TestJob(JobTypes::kRead, 0, kResultWarning, &runs), 0},
                             {new TestJob(JobTypes::kWrite, 1, 0, &runs), 0}}));
    // Waits for the jobs and collects their statuses in one call, so RunDry and TakeStatuses
    // aren't needed here. Of a warning and a success, the warning is returned.
    InstallerResult drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultWarning);
    EXPECT_EQ(Text(drained.message), "status 2");
    EXPECT_EQ(runs.load(), 2);

    ASSERT_TRUE(SubmitChain({{new TestJob(JobTypes::kDecompress, 0, kResultError, &runs), 0},
                             {new TestJob(JobTypes::kWrite, 1, 0, &runs), 0}}));
    drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultError);
    EXPECT_TRUE(GetInstallerState().statusQueue.Empty());
    // The counter carries over from the first chain: 2 runs there plus the failing head here make
    // 3, so the write job didn't run.
    EXPECT_EQ(runs.load(), 3);
}

TEST(InstallerJobProgress, AStepMovesByItsWeightAndZeroDoesNothing)
{
    InstallProgress& progress = GetInstallProgress();
    progress.Reset();
    progress.SetWeight(0.25f);
    // Zero and negative weights must leave the weight, the last posted value and the depth as they
    // were.
    for (const float weight : {0.0f, -1.0f}) {
        InstallerJob::AdvanceProgress(weight);
        EXPECT_EQ(progress.GetWeight(), 0.25f);
        EXPECT_EQ(progress.GetLastPosted(), 0.0f);
        EXPECT_EQ(progress.GetDepth(), 1u);
    }
    InstallerJob::AdvanceProgress(0.5f);
    // The step is added to the weight already there, 0.25 + 0.5 = 0.75, and the new total is
    // posted. The posted value is compared with a small tolerance, the weight exactly.
    EXPECT_EQ(progress.GetWeight(), 0.75f);
    EXPECT_NEAR(progress.GetLastPosted(), 0.75f, 0.002f);
    EXPECT_EQ(progress.GetDepth(), 1u);
    progress.Reset();
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
