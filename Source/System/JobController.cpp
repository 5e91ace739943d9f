// The job controller: pools per job type, the owner-driven Update, cancel,
// abort and reset.
//
// 1. A started job carries one reference to its pool thread; the thread
//    pushes the job onto the pool's finished queue and the reference goes
//    with it. Update takes it back, passes the output on and drops it.
// 2. running counts started jobs until they are taken back, so a job
//    counts as executing while running exceeds the finished queue's size.
// 3. A cancelled pool starts nothing and drops each finished job it takes,
//    one per take; a destroyed pool drops them all.
// 4. Every push onto a finished queue is counted by the controller's finish
//    signal after the push, so a waiter that sees the count move finds the
//    job in its queue. Update notes the count when it begins; a wait
//    returns once the count has moved past that.
#include "Corvalde/Sys/JobController.h"

#include <sched.h>

#include <mutex>
#include <new>

#include "Corvalde/Sys/Memory.h"

namespace Corvalde::Jobs {
namespace {

constexpr uint32_t kAbortPollMilliseconds = 10;

std::atomic<FinishWaitHook> g_finishWaitHook{nullptr};

struct Task {
    Job* job;
    WorkerPool* pool;
};

void PushFinished(WorkerPool* pool, Job* job)
{
    pool->finished.Push(job);
    if (pool->finishSignal != nullptr) pool->finishSignal->Notify();
}

void RunJob(Task* task)
{
    Job* job = task->job;
    job->SetSucceeded(job->GetInputFailed() ? false : job->Execute());
    PushFinished(task->pool, job);
}

uint32_t RunTaskEntry(void* parameter)
{
    auto* task = static_cast<Task*>(parameter);
    RunJob(task);
    // Lets the owner's Update take the job before this thread picks more.
    sched_yield();
    Memory::Free(task);
    return 0;
}

}  // namespace

void FinishSignal::Notify()
{
    // Sequentially consistent with the waiter's raise-then-check: either
    // this finish sees the waiter and notifies, or the waiter's check under
    // the mutex sees the new count. The empty lock keeps the notify from
    // slipping between that check and the wait.
    count.fetch_add(1, std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> hold(mutex); }
    moved.notify_all();
}

bool FinishSignal::WaitPast(uint64_t seen, uint32_t milliseconds)
{
    if (count.load(std::memory_order_seq_cst) != seen) return true;
    if (milliseconds == 0) return false;
    waiters.fetch_add(1, std::memory_order_seq_cst);
    if (FinishWaitHook hook = g_finishWaitHook.load(); hook != nullptr) hook();
    bool movedOn;
    {
        std::unique_lock<std::mutex> hold(mutex);
        movedOn = moved.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                  [&] { return count.load(std::memory_order_seq_cst) != seen; });
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return movedOn;
}

FinishWaitHook SetFinishWaitHookForTesting(FinishWaitHook hook)
{
    return g_finishWaitHook.exchange(hook);
}

WorkerPool::WorkerPool(uint32_t count) : threadCount(count)
{
    Thread::CreateThreadPool(&threadPool, count, count);
}

WorkerPool::~WorkerPool()
{
    Thread::DestroyThreadPool(threadPool);
    threadPool = nullptr;
    // Whatever the cancelled flag: every job left carries a reference.
    Job* job = nullptr;
    while (finished.TryPop(job)) RefPtr<Job>::Release(job);
    pending.Clear();
}

bool WorkerPool::RunTask(Thread::Entry entry, void* parameter)
{
    return Thread::RunOnPoolDetached(threadPool, entry, parameter, 0, 0);
}

JobController::~JobController()
{
    for (WorkerPool* pool : pools) delete pool;
    pools.clear();
    types.clear();
    Memory::Free(spareTask);
    mutex.Destroy();
}

JobController* JobController::Init(void* storage)
{
    return new (storage) JobController();
}

WorkerPool* JobController::CreateWorkerPool(uint32_t threadCount)
{
    return new WorkerPool(threadCount);
}

uint32_t JobController::AddWorkerPool(uint32_t threadCount)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    WorkerPool* pool = CreateWorkerPool(threadCount);
    pool->finishSignal = &finishSignal;
    pools.push_back(pool);
    return static_cast<uint32_t>(pools.size() - 1);
}

bool JobController::AssignJobType(uint32_t type, uint32_t pool)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    if (pool >= pools.size()) return false;
    types[type] = pool;
    return true;
}

uint32_t JobController::GetPendingCount(uint32_t pool)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    return pool < pools.size() ? static_cast<uint32_t>(pools[pool]->pending.Size()) : 0;
}

uint32_t JobController::GetRunningCount(uint32_t pool)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    return pool < pools.size() ? pools[pool]->running : 0;
}

uint32_t JobController::GetExecutingCount()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    uint32_t executing = 0;
    for (WorkerPool* pool : pools) {
        const auto done = static_cast<uint32_t>(pool->finished.Size());
        if (pool->running > done) executing += pool->running - done;
    }
    return executing;
}

uint32_t JobController::GetPoolCount()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    return static_cast<uint32_t>(pools.size());
}

WorkerPool* JobController::PoolFor(uint32_t type)
{
    if (pools.empty()) return nullptr;
    auto it = types.find(type);
    return pools[it != types.end() ? it->second : 0];
}

bool JobController::Enqueue(const RefPtr<Job>& job)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    if (!job || !job->IsReady()) return false;
    WorkerPool* pool = PoolFor(job->GetType());
    if (pool == nullptr) return false;
    if (job->GetInputFailed()) {
        job->AddReference();
        job->SetSucceeded(false);
        ++pool->running;
        PushFinished(pool, job.Get());
    } else {
        pool->pending.Push(job);
    }
    return true;
}

bool JobController::Submit(JobGraph& graph)
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    // Without a pool no job could be queued: refuse the graph rather than
    // accept it and run nothing.
    if (pools.empty() || !graph.Validate()) return false;
    graph.Connect();
    // Every ready job, not only the sources of connections: a graph of one
    // job, or a job with all its inputs set, would otherwise never run.
    const int32_t count = graph.GetJobCount();
    for (int32_t i = 0; i < count; ++i) {
        RefPtr<Job> job = graph.GetJob(i);
        if (job->IsReady()) Enqueue(job);
    }
    return true;
}

RefPtr<Job> JobController::TakeFinished(WorkerPool* pool)
{
    // running counts every job in the finished queue: an idle pool needs no
    // lock of its queue.
    Job* job = nullptr;
    if (pool->running == 0 || !pool->finished.TryPop(job)) return {};
    --pool->running;
    RefPtr<Job> taken = RefPtr<Job>::Adopt(job);
    if (pool->cancelled) return {};  // dropped with taken
    return taken;
}

bool JobController::Start(WorkerPool* pool, Job* job)
{
    if (pool->cancelled) return false;
    // A task that could not be handed over is kept for the next start, so
    // that a busy pool costs no allocation per try.
    auto* task = static_cast<Task*>(spareTask != nullptr ? spareTask : CORVALDE_ALLOC(sizeof(Task)));
    spareTask = nullptr;
    task->job = job;
    task->pool = pool;
    job->AddReference();
    if (job->GetRunInline()) {
        RunTaskEntry(task);
    } else if (!pool->RunTask(RunTaskEntry, task)) {
        RefPtr<Job>::Release(job);
        spareTask = task;
        return false;
    }
    ++pool->running;
    return true;
}

bool JobController::UpdatePool(WorkerPool* pool)
{
    if (pool->cancelled) TakeFinished(pool);
    for (uint32_t tries = 0; tries < pool->GetThreadCount(); ++tries) {
        RefPtr<Job>* first = pool->pending.Front();
        if (first == nullptr) break;
        // Only the controller removes pending jobs, and it holds its mutex.
        // A refused start (every thread busy, or the pool cancelled) would be
        // refused again at once; the job stays first for the next Update.
        if (!Start(pool, first->Get())) break;
        pool->pending.Pop();
    }
    return pool->running != 0 || !pool->pending.Empty() || !pool->finished.Empty();
}

bool JobController::Update()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    if (pools.empty()) return false;
    // Before any take: a job that finishes from here on moves the count on,
    // so a wait after this Update returns for it.
    finishesAtUpdate.store(finishSignal.GetCount(), std::memory_order_release);
    for (WorkerPool* pool : pools) {
        for (RefPtr<Job> job = TakeFinished(pool); job; job = TakeFinished(pool)) {
            RefPtr<Job> next = Job::PassOutput(job.Get());
            if (next && next->IsReady()) Enqueue(next);
        }
    }
    bool busy = false;
    bool left = false;
    for (WorkerPool* pool : pools) {
        if (UpdatePool(pool)) busy = true;
        if (!pool->finished.Empty()) left = true;
    }
    finishedLeft.store(left, std::memory_order_release);
    return busy;
}

bool JobController::WaitForFinished(uint32_t milliseconds)
{
    if (finishedLeft.load(std::memory_order_acquire)) return true;
    return finishSignal.WaitPast(finishesAtUpdate.load(std::memory_order_acquire), milliseconds);
}

void JobController::Cancel(WorkerPool* pool)
{
    pool->pending.Clear();
    pool->cancelled = true;
    while (TakeFinished(pool)) {
    }
}

void JobController::CancelAll()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    for (WorkerPool* pool : pools) Cancel(pool);
}

void JobController::Abort()
{
    CancelAll();
    for (;;) {
        bool executing = false;
        {
            std::lock_guard<Thread::Mutex> lock(mutex);
            for (WorkerPool* pool : pools) {
                if (pool->running != pool->finished.Size()) executing = true;
                UpdatePool(pool);
            }
        }
        if (!executing) return;
        Thread::Sleep(kAbortPollMilliseconds);
    }
}

void JobController::ResetQueues()
{
    std::lock_guard<Thread::Mutex> lock(mutex);
    for (WorkerPool* pool : pools) pool->cancelled = false;
}

}  // namespace Corvalde::Jobs
