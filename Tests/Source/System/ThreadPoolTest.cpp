/*
 * Checks that a pool limits its workers, reuses them, refuses what it cannot run, and waits for
 * running tasks when destroyed. Most tests steer tasks through a Blocker: a latch tells the test
 * that the task runs, and a semaphore holds the task until the test lets it go. Blockers are
 * locals of the test, so a task must be finished with its Blocker before that goes out of scope.
 * Worker lists are read under the pool's mutex, since workers change them from their own threads.
 */
#include "Corvalde/Sys/ThreadPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>

namespace Thread = Corvalde::Thread;

namespace {

// A task that says it has started, then waits until the test lets it go.
struct Blocker {
    // Optional: null when the test does not need to know that the task has begun.
    std::latch* started = nullptr;
    // Starts at 0, so the task blocks. Releasing it before the task is started lets the task run
    // straight through.
    std::binary_semaphore release{0};
    // Set as the last step before the task returns, so a caller that waited for the task must find
    // it true.
    std::atomic<bool> returning{false};
    Thread::ThreadRecord* current = nullptr;
};

uint32_t BlockingTask(void* parameter)
{
    auto* b = static_cast<Blocker*>(parameter);
    b->current = Thread::GetCurrent();
    if (b->started != nullptr) b->started->count_down();
    b->release.acquire();
    b->returning = true;
    // A value other than 0 or 1, so that a result passed through the record can be told from a
    // default.
    return 17;
}

class ThreadPoolTest : public testing::Test {
protected:
    // Runs after the test's locals are gone. A null pool is accepted and gives true, which covers
    // tests that destroy the pool themselves.
    void TearDown() override { EXPECT_TRUE(Thread::DestroyThreadPool(pool)); }
    Thread::ThreadPool* pool = nullptr;
};

TEST_F(ThreadPoolTest, MaximumHoldsAndAFinishedWorkerIsHandedOutAgain)
{
    // The last argument is the maximum number of workers; 0 there means no maximum.
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 2, 2));
    std::latch started(2);
    Blocker a, b, c;
    a.started = b.started = &started;
    Thread::ThreadRecord* ta = nullptr;
    Thread::ThreadRecord* tb = nullptr;
    Thread::ThreadRecord* tc = nullptr;
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &a, &ta, 0, 0));
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &b, &tb, 0, 0));
    started.wait();  // both run at once
    // Both workers are busy and the maximum is 2, so the task is refused at once and not queued.
    // It never runs, so c needs no release.
    EXPECT_FALSE(Thread::RunOnPool(pool, BlockingTask, &c, &tc, 0, 0));
    EXPECT_EQ(tc, nullptr);
    EXPECT_EQ(Thread::AcquireWorker(pool, 0, 0), nullptr);

    Thread::PoolWorker* workerOfA = ta->poolWorker;
    a.release.release();
    EXPECT_TRUE(Thread::Join(ta));
    EXPECT_EQ(ta->result, 17u);
    // The worker puts itself back on the idle list after marking the task
    // finished; wait for that without sleeping.
    Thread::PoolWorker* again = nullptr;
    while ((again = Thread::AcquireWorker(pool, 0, 0)) == nullptr) sched_yield();
    // This worker is kept without a task and never handed back; TearDown still expects the pool to
    // be destroyed.
    EXPECT_EQ(again, workerOfA);

    b.release.release();
    EXPECT_TRUE(Thread::Join(tb));
    Thread::Release(ta);
    Thread::Release(tb);
}

TEST_F(ThreadPoolTest, JoinOfATaskReturnsOnlyAfterItsEntryReturned)
{
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 1, 1));
    std::latch started(1);
    Blocker task;
    task.started = &started;
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &task, &record, 0, 0));
    started.wait();
    EXPECT_EQ(record->state.load(), Thread::kStateRunning);

    // Counted down just before Join. The check of joined below holds whether or not the joiner
    // already blocks in Join, because the task cannot finish before its release.
    std::latch joining(1);
    std::atomic<bool> joined{false};
    std::atomic<bool> returnedFirst{false};
    std::thread joiner([&] {
        joining.count_down();
        EXPECT_TRUE(Thread::Join(record));
        // Read directly after Join: false would mean that Join returned before the task's last
        // step.
        returnedFirst = task.returning.load();
        joined = true;
    });
    joining.wait();
    EXPECT_FALSE(joined.load());  // the task is still blocked
    task.release.release();
    joiner.join();
    EXPECT_TRUE(returnedFirst.load());
    EXPECT_EQ(record->state.load(), Thread::kStateFinished);
    EXPECT_EQ(record->result, 17u);

    // The done signal was handed on: the worker takes the next task.
    Blocker next;
    Thread::ThreadRecord* second = nullptr;
    // Released in advance. Only the start has to be retried, until the worker is idle again.
    next.release.release();
    Thread::PoolWorker* worker = nullptr;
    while (!Thread::RunOnPool(pool, BlockingTask, &next, &second, 0, 0)) sched_yield();
    worker = second->poolWorker;
    // The maximum is 1, so the second task can only run on the same worker.
    EXPECT_EQ(worker, record->poolWorker);
    EXPECT_TRUE(Thread::Join(second));
    Thread::Release(record);
    Thread::Release(second);
}

TEST_F(ThreadPoolTest, InsideATaskTheCurrentRecordIsTheTasks)
{
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 1, 0));
    Blocker task;
    task.release.release();
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &task, &record, 0, 0));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_EQ(task.current, record);
    ASSERT_NE(record->poolWorker, nullptr);
    // Two records are involved: one for the worker's own thread and one for the task. Inside the
    // task GetCurrent gives the task's, and both point to the same worker.
    EXPECT_NE(record->poolWorker->thread, record);
    EXPECT_STREQ(record->poolWorker->thread->name, Thread::kPoolWorkerName);
    EXPECT_EQ(record->poolWorker->thread->poolWorker, record->poolWorker);
    Thread::Release(record);
}

TEST_F(ThreadPoolTest, PoolWithoutMaximumGrowsAndClosedPoolHandsOutNothing)
{
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 1, 0));
    std::latch started(3);
    Blocker tasks[3];
    for (Blocker& t : tasks) {
        t.started = &started;
        // Each task blocks until all three have started, so the pool needs three workers at once
        // although it was created with 1 as its first number.
        ASSERT_TRUE(Thread::RunOnPoolDetached(pool, BlockingTask, &t, 0, 0));
    }
    started.wait();
    {
        std::lock_guard<Thread::Mutex> lock(pool->mutex);
        EXPECT_EQ(pool->all.size(), 3u);
    }
    for (Blocker& t : tasks) t.release.release();
    // The tasks use the blockers until they return.
    EXPECT_TRUE(Thread::DestroyThreadPool(pool));
    // Keeps TearDown from destroying the pool a second time.
    pool = nullptr;

    Thread::ThreadPool* closed = nullptr;
    // With 0 as the first number the pool is closed from the start and hands out no worker, even
    // without a maximum.
    ASSERT_TRUE(Thread::CreateThreadPool(&closed, 0, 0));
    EXPECT_EQ(Thread::AcquireWorker(closed, 0, 0), nullptr);
    EXPECT_TRUE(Thread::DestroyThreadPool(closed));
    EXPECT_TRUE(Thread::DestroyThreadPool(nullptr));
}

TEST_F(ThreadPoolTest, FlagsOtherThanZeroAreRefused)
{
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 1, 1));
    Blocker task;
    Thread::ThreadRecord* record = nullptr;
    EXPECT_EQ(Thread::AcquireWorker(pool, 1, 0), nullptr);
    EXPECT_FALSE(Thread::RunOnPool(pool, BlockingTask, &task, &record, 2, 0));
    // A refused call leaves no handle behind.
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(Thread::RunOnPoolDetached(pool, BlockingTask, &task, 0x80000000u, 0));
    // The refusals took no worker: the one worker still runs a task.
    task.release.release();
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &task, &record, 0, 0));
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
}

// Waits until the pool has been closed, so that it is still running while
// the pool is being destroyed.
uint32_t WaitForClose(void* parameter)
{
    auto* b = static_cast<Blocker*>(parameter);
    // Needs b->current to be set already, which is why tasks start through
    // StoreCurrentThenWaitForClose.
    Thread::ThreadPool* pool = b->current->poolWorker->pool;
    if (b->started != nullptr) b->started->count_down();
    for (;;) {
        {
            // Held only for the check and dropped before yielding, so that other threads can take
            // the mutex and close the pool.
            std::lock_guard<Thread::Mutex> lock(pool->mutex);
            if (pool->openCount == 0) break;
        }
        sched_yield();
    }
    b->returning = true;
    return 0;
}

uint32_t StoreCurrentThenWaitForClose(void* parameter)
{
    static_cast<Blocker*>(parameter)->current = Thread::GetCurrent();
    return WaitForClose(parameter);
}

TEST(ThreadPool, DestroyWaitsForARunningTask)
{
    Thread::ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 2, 2));
    std::latch started(1);
    Blocker task;
    task.started = &started;
    ASSERT_TRUE(Thread::RunOnPoolDetached(pool, StoreCurrentThenWaitForClose, &task, 0, 0));
    started.wait();
    EXPECT_TRUE(Thread::DestroyThreadPool(pool));
    // The task sets this only after it has seen the pool closed, so true shows that the destroying
    // call waited for it.
    EXPECT_TRUE(task.returning.load());
}

std::size_t WorkerCount(Thread::ThreadPool* pool)
{
    std::lock_guard<Thread::Mutex> lock(pool->mutex);
    return pool->all.size();
}

std::size_t IdleCount(Thread::ThreadPool* pool)
{
    std::lock_guard<Thread::Mutex> lock(pool->mutex);
    return pool->idle.size();
}

// Workers start as tasks need them, up to the maximum; destroying the pool
// ends idle workers and waits for the busy one alike.
TEST(ThreadPool, WorkersStartOnDemandAndIdleAndBusyOnesEndTogether)
{
    Thread::ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::CreateThreadPool(&pool, 3, 3));
    // Creating the pool starts no worker, whatever its maximum.
    EXPECT_EQ(WorkerCount(pool), 0u);

    std::latch started(2);
    Blocker first, second;
    first.started = second.started = &started;
    Thread::ThreadRecord* a = nullptr;
    Thread::ThreadRecord* b = nullptr;
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &first, &a, 0, 0));
    ASSERT_TRUE(Thread::RunOnPool(pool, BlockingTask, &second, &b, 0, 0));
    started.wait();
    EXPECT_EQ(WorkerCount(pool), 2u);
    first.release.release();
    second.release.release();
    EXPECT_TRUE(Thread::Join(a));
    EXPECT_TRUE(Thread::Join(b));
    Thread::Release(a);
    Thread::Release(b);
    while (IdleCount(pool) != 2) sched_yield();

    // Both idle workers are used again before a third starts.
    std::latch running(1);
    Blocker last;
    last.started = &running;
    ASSERT_TRUE(Thread::RunOnPoolDetached(pool, StoreCurrentThenWaitForClose, &last, 0, 0));
    running.wait();
    // One worker is busy and one idle at this point, so destroying the pool meets both kinds.
    EXPECT_EQ(WorkerCount(pool), 2u);
    EXPECT_TRUE(Thread::DestroyThreadPool(pool));
    EXPECT_TRUE(last.returning.load());
}

}  // namespace
