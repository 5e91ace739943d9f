// The job drain's rest between polls: it wakes for finished jobs, yet still
// sees a stop request while no job finishes.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "Corvalde/Sys/Jobs.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "ScriptedBridge.h"

namespace Corvalde::Installer {
namespace {

// Holds the one write worker until the job queued behind it is dropped,
// which only an abort does: nothing finishes before the drain gives up.
class HeldJob : public Jobs::Job {
public:
    explicit HeldJob(std::binary_semaphore* started) : Job(0), started_(started) {}
    bool Execute() override
    {
        if (started_ != nullptr) started_->release();
        InstallerJobController& controller = GetInstallerState().GetJobController();
        while (controller.GetPendingCount(controller.GetWritePool()) != 0) sched_yield();
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("writ"); }

private:
    std::binary_semaphore* started_;
};

class StatusJob : public Jobs::Job {
public:
    explicit StatusJob(int32_t code) : Job(0), code_(code) {}
    bool Execute() override
    {
        GetInstallerState().statusQueue.Push(InstallerStatus{code_, STL::String(code_ > 1 ? "late" : "")});
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }

private:
    int32_t code_;
};

// Fails only once the drain has taken the first failure, while the drain
// aborts: what it pushes then must not be left for a later drain.
class LateFailureJob : public Jobs::Job {
public:
    explicit LateFailureJob(const std::atomic<bool>* firstPushed) : Job(0), firstPushed_(firstPushed) {}
    bool Execute() override
    {
        InstallerState& state = GetInstallerState();
        while (!firstPushed_->load() || !state.statusQueue.Empty()) sched_yield();
        state.statusQueue.Push(InstallerStatus{kResultError, STL::String("second")});
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("writ"); }

private:
    const std::atomic<bool>* firstPushed_;
};

class FirstFailureJob : public Jobs::Job {
public:
    explicit FirstFailureJob(std::atomic<bool>* pushed) : Job(0), pushed_(pushed) {}
    bool Execute() override
    {
        GetInstallerState().statusQueue.Push(InstallerStatus{kResultError, STL::String("first")});
        pushed_->store(true);
        return true;
    }
    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }

private:
    std::atomic<bool>* pushed_;
};

class EngineJobDrain : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetMainThreadBridge(&bridge);
        InstallerEngine::Reset();
        GetInstallerState().GetJobController().ConfigureJobQueues();
    }
    void TearDown() override
    {
        InstallerEngine::AbortJobs();
        InstallerEngine::Reset();
        SetMainThreadBridge(nullptr);
    }

    Testing::ScriptedBridge bridge;
};

// The stop comes while the drain rests and no job will ever finish on its
// own: a rest that waited only for finishes would never end.
TEST_F(EngineJobDrain, StopWhileAJobRunsEndsTheDrain)
{
    InstallerJobController& controller = GetInstallerState().GetJobController();
    std::binary_semaphore started{0};
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new HeldJob(&started))));
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new HeldJob(nullptr))));
    std::thread stopper([&] {
        started.acquire();
        InstallerEngine::RequestStop();
    });
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    stopper.join();
    EXPECT_EQ(drained.code, kResultCancel);
    EXPECT_EQ(drained.message, "");
    EXPECT_EQ(controller.GetExecutingCount(), 0u);
}

// Many short jobs on every CPU worker, the worst status pushed by the last
// one queued: the drain folds every status and leaves none behind.
TEST_F(EngineJobDrain, ManyShortJobsAreAllFolded)
{
    InstallerJobController& controller = GetInstallerState().GetJobController();
    constexpr int kJobs = 5000;
    for (int i = 0; i < kJobs; ++i)
        ASSERT_TRUE(controller.Enqueue(
            Jobs::RefPtr<Jobs::Job>(new StatusJob(i == kJobs - 1 ? kResultWarning : kResultMessage))));
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultWarning);
    EXPECT_EQ(drained.message, "late");
    EXPECT_TRUE(GetInstallerState().statusQueue.Empty());
    EXPECT_FALSE(controller.Update());
}

// A failure makes the drain abort; a job still running then fails too. Its
// status belongs to this drain: left queued, a later drain (after a nonfatal
// block, say) would report it as its own.
TEST_F(EngineJobDrain, FailuresPushedWhileAbortingAreFoldedIn)
{
    InstallerJobController& controller = GetInstallerState().GetJobController();
    std::atomic<bool> firstPushed{false};
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new LateFailureJob(&firstPushed))));
    ASSERT_TRUE(controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new FirstFailureJob(&firstPushed))));
    const InstallerResult drained = InstallerEngine::WaitForJobs(false);
    EXPECT_EQ(drained.code, kResultError);
    EXPECT_TRUE(GetInstallerState().statusQueue.Empty());
    EXPECT_EQ(controller.GetExecutingCount(), 0u);
}

}  // namespace
}  // namespace Corvalde::Installer
