// The installer job kinds on the installer's pools, and the throttle that
// holds a converter back while too many jobs wait.
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RepackJobFixture.h"
#include "Repack/JobTypes.h"
#include "Repack/RepackThrottle.h"

namespace Corvalde::Installer::Testing {
namespace {

using Jobs::RefPtr;

// Waits for the gate, then notes its type in the order of execution.
class OrderedJob : public InstallerJob {
public:
    // The gate may be null, and then the job does not wait. None of the pointers are owned: gate,
    // order and lock must outlive the job.
    OrderedJob(uint32_t type, std::latch* gate, std::vector<uint32_t>* order, std::mutex* lock)
        : InstallerJob(0, 0), type(type), gate(gate), order(order), lock(lock)
    {
    }
    bool Execute() override
    {
        // The wait comes before the lock; the other way round, the mutex would stay held for as
        // long as the gate is shut.
        if (gate != nullptr) gate->wait();
        std::lock_guard<std::mutex> hold(*lock);
        order->push_back(type);
        return true;
    }
    uint32_t GetType() override { return type; }

private:
    uint32_t type;
    std::latch* gate;
    std::vector<uint32_t>* order;
    std::mutex* lock;
};

// Adds nothing to the fixture and only gives the tests below their suite name.
class RepackQueue : public RepackJobFixture {};

// Notes the thread count of each pool asked for and then lets the base class create it, so the
// controller under test still has real pools.
class CountingController : public InstallerJobController {
public:
    Jobs::WorkerPool* CreateWorkerPool(uint32_t threadCount) override
    {
        threadCounts.push_back(threadCount);
        return InstallerJobController::CreateWorkerPool(threadCount);
    }
    std::vector<uint32_t> threadCounts;
};

TEST(RepackQueueWorkers, TheCpuPoolTakesTheSetCountOnceConfigured)
{
    // A controller of its own, because the installer state's controller is already configured by
    // the time a fixture's test runs.
    CountingController controller;
    controller.SetCpuWorkerCount(3);
    controller.ConfigureJobQueues();
    // The set count of 3 goes to the CPU pool, and the other two pools get one thread each. The
    // extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(controller.threadCounts, (std::vector<uint32_t>{1, 3, 1}));
    // The pools exist now: a later count changes nothing.
    controller.SetCpuWorkerCount(5);
    controller.ConfigureJobQueues();
    EXPECT_EQ(controller.threadCounts.size(), 3u);
}

TEST_F(RepackQueue, EveryJobKindGoesToItsPool)
{
    InstallerJobController& controller = Controller();
    struct Case {
        uint32_t type;
        uint32_t pool;
    };
    const Case cases[] = {
        {JobTypes::kRead, controller.GetReadPool()},       {JobTypes::kDecompress, controller.GetCpuPool()},
        {JobTypes::kOggVorbisToWav, controller.GetCpuPool()}, {JobTypes::kPatch, controller.GetCpuPool()},
        {JobTypes::kCompress, controller.GetCpuPool()},    {JobTypes::kBlockEntry, controller.GetCpuPool()},
        {JobTypes::kWrite, controller.GetWritePool()},     {JobTypes::kPassThrough, controller.GetWritePool()},
        {JobTypes::kCopyPatch, controller.GetWritePool()}, {JobTypes::kPatchSetup, 0},
    };
    for (const Case& c : cases) {
        char name[5];
        // Nothing calls Update here, so the job stays pending and its pool can be read from the
        // counts: 1 in the expected pool and 0 in the other two.
        ASSERT_TRUE(controller.Enqueue(RefPtr<Jobs::Job>(new TestJob(c.type, 0, 0, nullptr))));
        for (uint32_t pool = 0; pool < 3; ++pool)
            EXPECT_EQ(controller.GetPendingCount(pool), pool == c.pool ? 1u : 0u)
                << Jobs::TypeText(c.type, name) << " pool " << pool;
        // Clears the job just queued; otherwise its count would still be there when the next kind
        // is checked.
        controller.CancelAll();
        controller.ResetQueues();
    }
}

TEST_F(RepackQueue, PatchSetupRunsInlineOnTheDispatchingThread)
{
    std::atomic<int> runs{0};
    RefPtr<TestJob> setup(new TestJob(JobTypes::kPatchSetup, 0, 0, &runs));
    // Running inline is a flag on the job itself and has to be set before it is queued. RunDry
    // then calls Update on this thread, which is why the job's recorded thread must be the test's
    // own.
    setup->SetRunInline(true);
    ASSERT_TRUE(Controller().Enqueue(RefPtr<Jobs::Job>(setup)));
    RunDry();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(setup->thread, std::this_thread::get_id());
}

TEST_F(RepackQueue, CopyPatchWaitsBehindWriteAndPassThrough)
{
    std::latch gate{1};
    std::vector<uint32_t> order;
    std::mutex lock;
    InstallerJobController& controller = Controller();
    // The first write job holds the one write worker.
    ASSERT_TRUE(controller.Enqueue(RefPtr<Jobs::Job>(new OrderedJob(JobTypes::kWrite, &gate, &order, &lock))));
    // Starts the gated job before anything else is queued, so that the other three find the worker
    // taken and have to wait.
    controller.Update();
    ASSERT_EQ(controller.GetRunningCount(controller.GetWritePool()), 1u);
    for (const uint32_t type : {JobTypes::kWrite, JobTypes::kPassThrough, JobTypes::kCopyPatch})
        ASSERT_TRUE(controller.Enqueue(RefPtr<Jobs::Job>(new OrderedJob(type, nullptr, &order, &lock))));
    // With the only write worker blocked, this Update can start nothing, and all three jobs stay
    // pending.
    controller.Update();
    EXPECT_EQ(controller.GetPendingCount(controller.GetWritePool()), 3u);
    // The gate has to open before RunDry, which loops until no work is left and would never return
    // while the first job waits.
    gate.count_down();
    RunDry();
    EXPECT_EQ(order, (std::vector<uint32_t>{JobTypes::kWrite, JobTypes::kWrite, JobTypes::kPassThrough,
                                            JobTypes::kCopyPatch}));
}

// Jobs start only in Update, so what a test queues waits until the
// throttle's drain runs.
TEST_F(RepackQueue, TwoHundredWaitingPassTwoHundredAndOneWaitForTheLowMark)
{
    InstallerJobController& controller = Controller();
    const uint32_t cpu = controller.GetCpuPool();
    std::atomic<int> runs{0};
    auto queue = [&](int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(controller.Enqueue(RefPtr<Jobs::Job>(new TestJob(JobTypes::kCompress, 0, 0, &runs))));
    };
    // Exactly the upper limit that ConfigureJobs sets. The throttle acts only above it, so the
    // result comes back unchanged and no job runs.
    queue(200);
    InstallerResult result = WaitIfAboveHighWaterMark(InstallerResult{kResultMessage, STL::String("queued")});
    EXPECT_EQ(result.code, kResultMessage);
    EXPECT_EQ(Text(result.message), "queued");
    EXPECT_EQ(controller.GetPendingCount(cpu), 200u) << "no wait at the high mark";
    EXPECT_EQ(runs.load(), 0);

    // The 201st job crosses the mark, so from here only the result passed in decides whether the
    // call waits.
    queue(1);
    // A failed builder does not wait either.
    result = WaitIfAboveHighWaterMark(InstallerResult{kResultError, STL::String("broken")});
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(controller.GetPendingCount(cpu), 201u);

    // A warning is no failure, so this call drains the pool. It returns once at most 50 jobs are
    // waiting, which means that at least 151 of the 201 have left the queue.
    result = WaitIfAboveHighWaterMark(InstallerResult{kResultWarning, STL::String("queued")});
    EXPECT_EQ(result.code, kResultWarning);
    EXPECT_LE(controller.GetLargestBacklog(), 50);
    // Only a lower bound, since jobs that have left the queue may still be running when the call
    // returns.
    EXPECT_GT(runs.load(), 0);
    RunDry();
    // The total shows that the throttle neither dropped a job nor ran one twice.
    EXPECT_EQ(runs.load(), 201);
}

TEST_F(RepackQueue, TheDrainsWorstStatusBecomesTheResult)
{
    InstallerJobController& controller = Controller();
    // Only the first of the 201 jobs fails; the others report nothing. The mark is crossed by one,
    // so the call has to drain, and it meets the error on the way.
    for (int i = 0; i < 201; ++i)
        ASSERT_TRUE(controller.Enqueue(
            RefPtr<Jobs::Job>(new TestJob(JobTypes::kDecompress, 0, i == 0 ? kResultError : 0, nullptr))));
    const InstallerResult result = WaitIfAboveHighWaterMark(InstallerResult{});
    EXPECT_EQ(result.code, kResultError);
    // The text is the failing job's own, built from its code, so the message is carried over
    // together with the code.
    EXPECT_EQ(Text(result.message), "status 3");
}

}  // namespace
}  // namespace Corvalde::Installer::Testing
