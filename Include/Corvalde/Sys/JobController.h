// The job controller and its worker pools.
//
// Each job type code is assigned to a pool (reading, processing and writing,
// say, each on its own threads); a type without an assignment goes to pool
// 0. The controller has no thread of its own: its owner calls Update in a
// loop, and each call moves finished jobs' outputs into their successors,
// queues the successors that became ready and starts pending jobs on free
// pool threads. Every operation runs under the controller's recursive
// mutex, so a run-inline job (run inside Update) may call Enqueue or Submit.
// Between two Updates the owner may wait in WaitForFinished, which returns
// as soon as a job finishes, instead of sleeping a fixed time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/ThreadPool.h"
#include "Corvalde/Sys/ThreadSafeQueue.h"

namespace Corvalde::Jobs {

// Counts the jobs pushed onto finished queues and wakes whoever waits for
// the count to move. A finish costs an atomic add and a load while nobody
// waits; only with a waiter does it take the mutex to notify.
class FinishSignal {
public:
    // After a job was pushed onto a finished queue.
    void Notify();
    uint64_t GetCount() const { return count.load(std::memory_order_acquire); }
    // True once the count differs from seen (at once when it does already);
    // false when the milliseconds passed first.
    bool WaitPast(uint64_t seen, uint32_t milliseconds);

private:
    std::atomic<uint64_t> count{0};
    std::atomic<uint32_t> waiters{0};
    std::mutex mutex;
    std::condition_variable moved;
};

class WorkerPool {
public:
    // Makes the thread pool with open count and maximum both threadCount.
    explicit WorkerPool(uint32_t threadCount);
    // Waits for every thread, then releases every job left in the queues.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the task to a free thread without waiting for it; false when
    // every thread is busy.
    virtual bool RunTask(Thread::Entry entry, void* parameter);

    uint32_t GetThreadCount() const { return threadCount; }

    // Jobs started and not yet taken back from the finished queue.
    uint32_t running = 0;
    // A cancelled pool starts nothing and drops what finishes.
    bool cancelled = false;
    Thread::ThreadPool* threadPool = nullptr;
    Util::ThreadSafeQueue<RefPtr<Job>> pending;
    // Each pointer carries the reference taken when its job was started.
    Util::ThreadSafeQueue<Job*> finished;
    // Told of every push onto finished; set by the controller that adds the
    // pool.
    FinishSignal* finishSignal = nullptr;

protected:
    uint32_t threadCount;
};

class JobController {
public:
    JobController() = default;
    // Deletes every pool (each waits for its threads).
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Constructs an empty controller in storage (at least
    // sizeof(JobController) bytes, suitably aligned); returns it.
    static JobController* Init(void* storage);

    // Makes one pool; a derived controller may return its own pool class.
    virtual WorkerPool* CreateWorkerPool(uint32_t threadCount);

    // Returns the new pool's index (0 for the first).
    uint32_t AddWorkerPool(uint32_t threadCount);
    // From now on the type's jobs go to that pool. False for a pool that
    // does not exist.
    bool AssignJobType(uint32_t type, uint32_t pool);
    // Jobs waiting in that pool's pending queue (0 for a pool that does not
    // exist).
    uint32_t GetPendingCount(uint32_t pool);
    // Jobs started in that pool and not yet taken back.
    uint32_t GetRunningCount(uint32_t pool);
    // Jobs of every pool that are executing right now (started and not yet
    // in a finished queue).
    uint32_t GetExecutingCount();
    uint32_t GetPoolCount();

    // Queues a ready job on its type's pool; a job whose input failed goes
    // straight to the finished queue, not executed. False, nothing queued,
    // when the job is not ready or there is no pool.
    bool Enqueue(const RefPtr<Job>& job);
    // Validates the graph (false, nothing changed, when it fails or there is
    // no pool), connects it and queues every job of it that is ready, in job
    // order.
    bool Submit(JobGraph& graph);
    // One round of work; true while any pool still has running, pending or
    // finished jobs.
    bool Update();
    // True as soon as a job has been pushed onto any pool's finished queue
    // since the last Update began (at once when one has been already, or
    // when that Update left finished jobs behind, as a cancelled pool does);
    // false once the milliseconds have passed without (0: never blocks).
    // A job that finished while that Update ran may already have been taken
    // by it, so true means "worth an Update", not "work is certainly
    // there". Lets the owner rest between Updates without leaving finished
    // work, and the jobs queued behind it, waiting for a fixed pause. Any
    // thread may wait.
    bool WaitForFinished(uint32_t milliseconds);

    // Every pool drops its pending jobs and refuses to start more.
    void CancelAll();
    // CancelAll, then waits until no job is executing.
    void Abort();
    // The pools accept work again. Running counts stay: they still count
    // jobs that will come back through the finished queues.
    void ResetQueues();

private:
    WorkerPool* PoolFor(uint32_t type);
    void Cancel(WorkerPool* pool);
    bool UpdatePool(WorkerPool* pool);
    bool Start(WorkerPool* pool, Job* job);
    RefPtr<Job> TakeFinished(WorkerPool* pool);

    std::vector<WorkerPool*, Memory::AllocSTL<WorkerPool*>> pools;
    std::map<uint32_t, uint32_t, std::less<uint32_t>, Memory::AllocSTL<std::pair<const uint32_t, uint32_t>>> types;
    Thread::Mutex mutex;
    void* spareTask = nullptr;  // a task block that RunTask refused
    FinishSignal finishSignal;
    // The finish count when the last Update began, and whether that Update
    // left finished jobs behind.
    std::atomic<uint64_t> finishesAtUpdate{0};
    std::atomic<bool> finishedLeft{false};
};

// Tests only: called by a wait that found nothing finished, after it has
// announced itself and before it blocks, so that a test can finish a job in
// between (null: none). Returns the previous hook.
using FinishWaitHook = void (*)();
FinishWaitHook SetFinishWaitHookForTesting(FinishWaitHook hook);

}  // namespace Corvalde::Jobs
