/*
 * Runs JobController with real worker threads and checks how jobs and job graphs are started,
 * chained, aborted and waited for. Most tests build jobs with Make, hand them over through Enqueue
 * or Submit and call Update on the test thread, which starts pending jobs, takes finished ones and
 * returns false once no work is left. The jobs write to one shared log. A gated job signals its
 * entered semaphore and then blocks on its gate, so a test can hold a pool at a known point. Every
 * controller must be gone before the live counts of jobs and data are checked.
 */
#include "Corvalde/Sys/JobController.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "TestJobs.h"

namespace {

using Corvalde::Jobs::FinishWaitHook;
using Corvalde::Jobs::JobController;
using Corvalde::Jobs::JobGraph;
using TestJobs::Job;
using TestJobs::MakeType;
using TestJobs::RefPtr;
using TestJobs::TestJob;
using TestJobs::Value;

// The types are only labels. AssignJobType ties one to a pool, and a type without a pool runs on
// pool 0.
constexpr uint32_t kRead = MakeType("read");
constexpr uint32_t kProcess = MakeType("dcmp");
constexpr uint32_t kWrite = MakeType("writ");

// Far beyond the test timeout: a wait that misses its wake-up hangs the
// test instead of passing once the time is up.
constexpr uint32_t kForever = 3600u * 1000u;

class JobControllerTest : public testing::Test {
protected:
    void TearDown() override
    {
        // Must come before the counts, because the controller may still hold jobs. Where a test
        // has already destroyed it, this does nothing.
        controller.reset();
        EXPECT_EQ(TestJobs::g_jobsAlive, 0);
        EXPECT_EQ(TestJobs::g_dataAlive, 0);
    }

    // The new job has no owner yet. The caller passes it to Enqueue, AddJob or a RefPtr, which
    // takes it over, also when the controller then refuses it.
    TestJob* Make(int id, uint32_t type, int32_t inputs, bool fail = false, bool gated = false)
    {
        return new TestJob(log, id, type, inputs, fail, gated);
    }

    // The owner's loop: Update until no work is left.
    void RunToEnd()
    {
        while (controller->Update()) sched_yield();
    }

    // A job that goes straight to the finished queue, on this thread.
    void FinishAtOnce(int id)
    {
        auto* job = Make(id, kRead, 0);
        job->SetInputFailed(true);
        // A failed ASSERT here leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(controller->Enqueue(job));
    }

    // Declared before the controller, and so destroyed after it, because the jobs write to this
    // log.
    TestJobs::Log log;
    std::unique_ptr<JobController> controller = std::make_unique<JobController>();
};

TEST_F(JobControllerTest, ChainRunsInOrderOnItsPools)
{
    // The argument is the number of threads and the result is the index of the new pool, counted
    // from 0.
    EXPECT_EQ(controller->AddWorkerPool(1), 0u);
    EXPECT_EQ(controller->AddWorkerPool(2), 1u);
    EXPECT_EQ(controller->AddWorkerPool(1), 2u);
    EXPECT_TRUE(controller->AssignJobType(kRead, 0));
    EXPECT_TRUE(controller->AssignJobType(kProcess, 1));
    EXPECT_TRUE(controller->AssignJobType(kWrite, 2));

    // Holds a reference to the last job beyond the graph's scope and the controller's own use, so
    // that its output can still be read at the end.
    RefPtr<Job> last;
    {
        JobGraph graph;
        graph.AddJob(Make(1, kRead, 0));
        graph.AddJob(Make(10, kProcess, 1));
        graph.AddJob(Make(100, kWrite, 1));
        // The arguments are the feeding job, the job that is fed and its input slot. Jobs are
        // named by the order in which they were added.
        ASSERT_TRUE(graph.AddConnection(0, 1, 0));
        ASSERT_TRUE(graph.AddConnection(1, 2, 0));
        last = graph.GetJob(2);
        ASSERT_TRUE(controller->Submit(graph));
    }
    RunToEnd();
    // Once the work has run out, further calls keep returning false.
    EXPECT_FALSE(controller->Update());

    ASSERT_EQ(log.order, (std::vector<int>{1, 10, 100}));
    ASSERT_EQ(log.pools.size(), 3u);
    for (const void* pool : log.pools) EXPECT_NE(pool, nullptr);
    // Pools 0 and 2 both have one thread, so only the pool's identity can show that the jobs ran
    // on three different ones.
    EXPECT_NE(log.pools[0], log.pools[1]);
    EXPECT_NE(log.pools[1], log.pools[2]);
    EXPECT_NE(log.pools[0], log.pools[2]);
    EXPECT_TRUE(last->GetSucceeded());
    // Each output moved on: 1, then 1 + 10, then 11 + 100.
    auto* result = dynamic_cast<Value*>(last->GetOutput());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->value, 111);
}

TEST_F(JobControllerTest, UnassignedTypeGoesToPoolZero)
{
    controller->AddWorkerPool(1);
    controller->AddWorkerPool(1);
    controller->AssignJobType(kWrite, 1);
    controller->AssignJobType(kWrite, 0);  // a later assignment replaces
    // Only pools 0 and 1 exist, so index 2 is refused.
    EXPECT_FALSE(controller->AssignJobType(kRead, 2));
    EXPECT_TRUE(controller->Enqueue(Make(1, MakeType("none"), 0)));
    EXPECT_TRUE(controller->Enqueue(Make(2, kWrite, 0)));
    // Enqueue only queues the jobs. Nothing starts before the first Update, so these counts cannot
    // change under the test.
    EXPECT_EQ(controller->GetPendingCount(0), 2u);
    EXPECT_EQ(controller->GetPendingCount(1), 0u);
    // An index without a pool counts as empty.
    EXPECT_EQ(controller->GetPendingCount(7), 0u);
    RunToEnd();
    EXPECT_EQ(log.order.size(), 2u);
}

TEST_F(JobControllerTest, EnqueueRefusesAJobThatIsNotReady)
{
    EXPECT_FALSE(controller->Enqueue(Make(1, kRead, 0)));  // no pool yet
    controller->AddWorkerPool(1);
    // The job has one input slot and nothing in it. This time a pool exists, so the missing input
    // is the only reason to refuse.
    EXPECT_FALSE(controller->Enqueue(Make(2, kRead, 1)));
    EXPECT_FALSE(controller->Enqueue(RefPtr<Job>()));
    EXPECT_EQ(controller->GetPendingCount(0), 0u);
    // False here means that none of the refused jobs was kept, and TearDown then checks that they
    // were freed.
    EXPECT_FALSE(controller->Update());
}

TEST_F(JobControllerTest, InvalidGraphIsRejectedAndNothingRuns)
{
    controller->AddWorkerPool(2);
    JobGraph graph;
    graph.AddJob(Make(1, kRead, 0));
    graph.AddJob(Make(2, kRead, 2));
    ASSERT_TRUE(graph.AddConnection(0, 1, 0));  // slot 1 is never fed
    // Job 1 could run on its own, but the graph is checked as a whole before any of it is started.
    EXPECT_FALSE(controller->Submit(graph));
    EXPECT_EQ(graph.GetJob(0)->GetSuccessor(), nullptr);  // not wired
    EXPECT_FALSE(controller->Update());
    EXPECT_TRUE(log.order.empty());
}

// With no pool nothing could run, so the graph is refused, not accepted.
TEST_F(JobControllerTest, SubmitWithoutAPoolIsRefused)
{
    {
        JobGraph graph;
        // The graph itself is valid, so the missing pool is the only thing that can cause the
        // refusal.
        graph.AddJob(Make(1, kRead, 0));
        graph.AddJob(Make(2, kRead, 1));
        ASSERT_TRUE(graph.AddConnection(0, 1, 0));
        EXPECT_FALSE(controller->Submit(graph));
        EXPECT_EQ(graph.GetJob(0)->GetSuccessor(), nullptr);  // not wired
    }
    EXPECT_FALSE(controller->Update());
    EXPECT_TRUE(log.order.empty());
}

// Submit starts every ready job: a lone job with its input set, and the
// heads of two separate chains.
TEST_F(JobControllerTest, SubmitStartsEveryReadyJob)
{
    controller->AddWorkerPool(2);
    {
        JobGraph single;
        RefPtr<Job> job(Make(1, kRead, 1));
        // Setting the input by hand makes the job ready although no other job feeds it.
        job->SetInput(0, new Value(5));
        single.AddJob(job);
        ASSERT_TRUE(controller->Submit(single));
    }
    {
        JobGraph twoChains;
        // i % 2 gives the jobs 0, 1, 0 and 1 inputs, so the first and third are heads and the
        // others wait for them.
        for (int i = 0; i < 4; ++i) twoChains.AddJob(Make(10 + i, kRead, i % 2));
        ASSERT_TRUE(twoChains.AddConnection(0, 1, 0));
        ASSERT_TRUE(twoChains.AddConnection(2, 3, 0));
        ASSERT_TRUE(controller->Submit(twoChains));
    }
    RunToEnd();
    std::vector<int> order = log.order;
    // Two threads may finish the jobs in varying order, so only the set of ids is compared.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{1, 10, 11, 12, 13}));
}

TEST_F(JobControllerTest, TwoThreadsStartTwoOfFiveAndTheRestAsThreadsFree)
{
    controller->AddWorkerPool(2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(controller->Enqueue(Make(i, kRead, 0, false, true)));
    EXPECT_TRUE(controller->Update());
    // Both threads are now inside a job and stuck at the gate, which leaves exactly 5 - 2 = 3
    // pending.
    log.entered.acquire();
    log.entered.acquire();
    EXPECT_EQ(controller->GetPendingCount(0), 3u);
    EXPECT_TRUE(controller->Update());
    EXPECT_EQ(controller->GetPendingCount(0), 3u);  // no thread is free

    // Lets one job finish. Its thread takes a new job only through an Update, so the loop below
    // keeps calling it until the pending count falls to 2.
    log.gate.release();
    while (controller->GetPendingCount(0) != 2) controller->Update();
    log.entered.acquire();
    // Two jobs stand at the gate and two are pending. With the one permit given before, this makes
    // five for five jobs.
    log.gate.release(4);
    RunToEnd();
    EXPECT_EQ(log.order.size(), 5u);
    // Both threads were busy at once, and there were never more than two jobs executing.
    EXPECT_EQ(log.mostExecuting.load(), 2);
}

TEST_F(JobControllerTest, FailureRunsDownTheChainWithoutExecuting)
{
    controller->AddWorkerPool(1);
    controller->AddWorkerPool(1);
    controller->AssignJobType(kProcess, 1);
    RefPtr<Job> second;
    RefPtr<Job> third;
    {
        JobGraph graph;
        graph.AddJob(Make(1, kRead, 0, true));
        graph.AddJob(Make(2, kProcess, 1));
        graph.AddJob(Make(3, kRead, 1));
        graph.AddConnection(0, 1, 0);
        graph.AddConnection(1, 2, 0);
        second = graph.GetJob(1);
        third = graph.GetJob(2);
        ASSERT_TRUE(controller->Submit(graph));
    }
    RunToEnd();
    // Only the first job reached its code. Its failure is passed on as a failed input, which
    // finishes the second job and then the third, across both pools.
    EXPECT_EQ(log.order, (std::vector<int>{1}));
    EXPECT_EQ(static_cast<TestJob*>(second.Get())->executions.load(), 0);
    EXPECT_EQ(static_cast<TestJob*>(third.Get())->executions.load(), 0);
    EXPECT_FALSE(second->GetSucceeded());
    EXPECT_FALSE(third->GetSucceeded());
    EXPECT_TRUE(third->GetInputFailed());
}

TEST_F(JobControllerTest, InTreeWaitsForAllFeedersAndFailsWhenOneFails)
{
    controller->AddWorkerPool(2);
    controller->AddWorkerPool(1);
    controller->AssignJobType(kWrite, 1);
    RefPtr<Job> good;
    RefPtr<Job> bad;
    {
        JobGraph graph;
        graph.AddJob(Make(1, kRead, 0));
        graph.AddJob(Make(2, kRead, 0));
        graph.AddJob(Make(3, kWrite, 2));
        graph.AddJob(Make(4, kRead, 0));
        graph.AddJob(Make(5, kRead, 0, true));
        graph.AddJob(Make(6, kWrite, 2));
        // These numbers are positions in the graph, not ids: position 2 is the job with id 3.
        graph.AddConnection(0, 2, 0);
        graph.AddConnection(1, 2, 1);
        graph.AddConnection(3, 5, 0);
        graph.AddConnection(4, 5, 1);
        good = graph.GetJob(2);
        bad = graph.GetJob(5);
        ASSERT_TRUE(controller->Submit(graph));
    }
    RunToEnd();
    auto* sum = dynamic_cast<Value*>(good->GetOutput());
    ASSERT_NE(sum, nullptr);
    // A job adds its own id to the sum of its inputs.
    EXPECT_EQ(sum->value, 1 + 2 + 3);
    // One feeder succeeded, but a single failed input is enough to keep the job from executing.
    EXPECT_EQ(static_cast<TestJob*>(bad.Get())->executions.load(), 0);
    EXPECT_FALSE(bad->GetSucceeded());
}

// Called from within an executing job, with the controller passed in its context. For an inline
// job this means that Enqueue runs while Update is still on the stack.
void EnqueueFollowUp(TestJob& job)
{
    auto* controller = static_cast<JobController*>(job.context);
    EXPECT_TRUE(controller->Enqueue(new TestJob(job.log, job.id + 1, kRead, 0)));
}

TEST_F(JobControllerTest, InlineJobRunsInUpdateAndMayEnqueue)
{
    controller->AddWorkerPool(1);
    auto* job = Make(1, kRead, 0);
    job->SetRunInline(true);
    job->onExecute = EnqueueFollowUp;
    job->context = controller.get();
    ASSERT_TRUE(controller->Enqueue(job));
    // Still true: job 1 is done, but the job it queued is left to run.
    EXPECT_TRUE(controller->Update());
    ASSERT_EQ(log.order, (std::vector<int>{1}));
    EXPECT_EQ(log.pools[0], nullptr);  // ran on this thread, not a pool thread
    RunToEnd();
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
}

TEST_F(JobControllerTest, AfterAbortUpdateDrainsTwoPerPoolAndKeepsNewJobsPending)
{
    controller->AddWorkerPool(1);
    controller->Abort();
    // Jobs whose input failed go straight to the finished queue.
    for (int i = 0; i < 5; ++i) {
        auto* job = Make(i, kRead, 0);
        job->SetInputFailed(true);
        ASSERT_TRUE(controller->Enqueue(job));
    }
    // The running count includes finished jobs that no Update has taken yet, and none of these
    // five ever executed.
    EXPECT_EQ(controller->GetRunningCount(0), 5u);
    EXPECT_TRUE(controller->Update());
    EXPECT_EQ(controller->GetRunningCount(0), 3u);
    EXPECT_TRUE(controller->Update());
    EXPECT_EQ(controller->GetRunningCount(0), 1u);
    // This call takes the last of the five. The counts went from 5 to 3 to 1 and now to 0, so no
    // work is left.
    EXPECT_FALSE(controller->Update());
    EXPECT_EQ(TestJobs::g_jobsAlive, 0);

    ASSERT_TRUE(controller->Enqueue(Make(9, kRead, 0)));
    // The aborted pool does not start the job, but a pending job still counts as work. Calling
    // RunToEnd at this point would never return.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(controller->Update());
    EXPECT_EQ(controller->GetPendingCount(0), 1u);
    EXPECT_TRUE(log.order.empty());
    // Lets the pool start jobs again and keeps what is pending, so job 9 now runs.
    controller->ResetQueues();
    RunToEnd();
    EXPECT_EQ(log.order, (std::vector<int>{9}));
}

TEST_F(JobControllerTest, AbortWaitsForExecutingJobsAndDropsPendingOnes)
{
    controller->AddWorkerPool(2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(controller->Enqueue(Make(i, kRead, 0, false, true)));
    controller->Update();
    // Waits until both threads are inside a job, so that Abort finds two executing and three
    // pending.
    log.entered.acquire();
    log.entered.acquire();

    std::atomic<bool> returned{false};
    // Abort blocks until the executing jobs are done, so it needs a thread of its own while this
    // one holds the gate.
    std::thread aborter([&] {
        controller->Abort();
        returned = true;
    });
    // Cancelling cleared the pending queue; the two jobs still hold Abort.
    while (controller->GetPendingCount(0) != 0) sched_yield();
    EXPECT_FALSE(returned.load());
    // Two permits are enough, since the three dropped jobs never reach the gate.
    log.gate.release(2);
    aborter.join();
    EXPECT_EQ(controller->GetExecutingCount(), 0u);
    RunToEnd();
    EXPECT_EQ(log.order.size(), 2u);
}

// Abort leaves finished jobs in the cancelled pool; the controller's
// destruction must release every one of them.
TEST_F(JobControllerTest, DestroyAfterAbortReleasesEveryFinishedJob)
{
    controller->AddWorkerPool(2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(controller->Enqueue(Make(i, kRead, 0)));
    while (controller->GetRunningCount(0) < 2) controller->Update();
    controller->Abort();
    // These jobs also hold an input, so both the jobs and their data have to be released.
    for (int i = 0; i < 5; ++i) {
        auto* job = Make(10 + i, kRead, 1);
        job->SetInput(0, new Value(i));
        job->SetInputFailed(true);
        ASSERT_TRUE(controller->Enqueue(job));
    }
    // Not an exact count, because some of the first four jobs may have finished and still be
    // waiting as well.
    ASSERT_GE(controller->GetRunningCount(0), 5u);
    controller.reset();  // TearDown checks that nothing is left
}

TEST_F(JobControllerTest, DestroyWaitsForRunningJobs)
{
    controller->AddWorkerPool(1);
    ASSERT_TRUE(controller->Enqueue(Make(1, kRead, 0, false, true)));
    controller->Update();
    log.entered.acquire();
    // The destructor blocks this thread, so another one has to open the gate. The release may come
    // before or during the destruction, and the job must run to its end either way.
    std::thread releaser([this] { log.gate.release(); });
    controller.reset();
    releaser.join();
    EXPECT_EQ(log.order.size(), 1u);
}

TEST_F(JobControllerTest, WaitForFinishedReturnsWhenAWorkerFinishes)
{
    controller->AddWorkerPool(2);
    // A time of 0 only asks whether something has finished and does not block.
    EXPECT_FALSE(controller->WaitForFinished(0));
    EXPECT_FALSE(controller->WaitForFinished(1));  // nothing runs: the time passes
    ASSERT_TRUE(controller->Enqueue(Make(1, kRead, 0, false, true)));
    EXPECT_TRUE(controller->Update());
    log.entered.acquire();
    EXPECT_FALSE(controller->WaitForFinished(0));  // still executing

    // Released from another thread, finishing before or during the wait.
    std::thread releaser([this] { log.gate.release(); });
    EXPECT_TRUE(controller->WaitForFinished(kForever));
    releaser.join();
    // The wait only reports a finished job and leaves it in the queue. Taking it is up to Update.
    EXPECT_TRUE(controller->WaitForFinished(0));  // not taken yet
    EXPECT_FALSE(controller->Update());
    EXPECT_FALSE(controller->WaitForFinished(0));  // taken by that Update
    EXPECT_EQ(log.order, (std::vector<int>{1}));
}

// Finished jobs already waiting end the wait at once: one pushed after the
// last Update, and those a cancelled pool gives back two per Update.
TEST_F(JobControllerTest, WaitForFinishedReturnsAtOnceForWaitingJobs)
{
    controller->AddWorkerPool(1);
    EXPECT_FALSE(controller->Update());
    FinishAtOnce(1);
    EXPECT_TRUE(controller->WaitForFinished(0));
    EXPECT_FALSE(controller->Update());
    EXPECT_FALSE(controller->WaitForFinished(0));

    controller->Abort();
    for (int i = 0; i < 5; ++i) FinishAtOnce(10 + i);
    // Five finished jobs less two per Update leave 3 and then 1. The Update after the loop takes
    // the last one.
    for (int left = 3; left > 0; left -= 2) {
        EXPECT_TRUE(controller->Update());
        EXPECT_EQ(controller->GetRunningCount(0), static_cast<uint32_t>(left));
        EXPECT_TRUE(controller->WaitForFinished(0));
    }
    EXPECT_FALSE(controller->Update());
    EXPECT_FALSE(controller->WaitForFinished(0));
}

// Runs the test's action where a wait has found nothing finished and
// announced itself, just before it blocks.
std::function<void()> g_onWait;

// Installs an action for the lifetime of the object. The hook is a lambda without captures that
// reaches the action through g_onWait, so only one OnWait may exist at a time.
class OnWait {
public:
    explicit OnWait(std::function<void()> action)
    {
        // Set before the hook is installed, so the hook never finds an empty function.
        g_onWait = std::move(action);
        previous = Corvalde::Jobs::SetFinishWaitHookForTesting([] { g_onWait(); });
    }
    ~OnWait()
    {
        // The hook goes first and the action after it. Threads that wait must be joined before
        // this runs.
        Corvalde::Jobs::SetFinishWaitHookForTesting(previous);
        g_onWait = nullptr;
    }

private:
    FinishWaitHook previous;
};

// The finish lands between the waiter's check and its blocking: the
// waiter must still see it.
TEST_F(JobControllerTest, AFinishBetweenTheCheckAndTheWaitIsNotLost)
{
    controller->AddWorkerPool(1);
    EXPECT_FALSE(controller->Update());
    int calls = 0;
    OnWait finish([&] {
        // Only the first call finishes a job. A waiter that missed it and blocked again would
        // raise the count to 2.
        if (calls++ == 0) FinishAtOnce(1);
    });
    EXPECT_TRUE(controller->WaitForFinished(kForever));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(controller->Update());
}

TEST_F(JobControllerTest, OneFinishWakesEveryWaiter)
{
    constexpr int kWaiters = 3;
    controller->AddWorkerPool(1);
    EXPECT_FALSE(controller->Update());
    // Each waiter counts down just before it blocks, so the finish comes only after all three have
    // found nothing to take.
    std::latch ready(kWaiters);
    OnWait announce([&] { ready.count_down(); });
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            if (controller->WaitForFinished(kForever)) ++woken;
        });
    ready.wait();
    FinishAtOnce(1);
    for (std::thread& waiter : waiters) waiter.join();
    // If only one waiter were woken, the joins above would hang on the others until their time ran
    // out.
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_FALSE(controller->Update());
}

TEST_F(JobControllerTest, InitConstructsInPlace)
{
    // A plain byte array has an alignment of 1, so the alignment of JobController has to be asked
    // for.
    alignas(JobController) unsigned char storage[sizeof(JobController)];
    JobController* placed = JobController::Init(storage);
    EXPECT_EQ(placed->GetPoolCount(), 0u);
    EXPECT_FALSE(placed->Update());
    EXPECT_EQ(placed->AddWorkerPool(1), 0u);
    // Nothing else would destroy an object built in this storage, and the pool's thread must have
    // ended before the array goes out of scope.
    placed->~JobController();
}

}  // namespace
