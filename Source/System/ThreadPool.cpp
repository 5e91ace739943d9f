// The thread pool: workers that wait on their go event, run one task with a
// thread record of its own, and come back to the idle list.
//
// 1. A worker signals done each time it reaches the top of its loop; a
//    caller waits for done before it writes the task fields, then signals
//    go. So the fields are never written while the worker reads them.
// 2. go with no task entry ends the worker.
// 3. The task record carries two references, the caller's and the
//    worker's; the worker drops its own when the entry has returned and the
//    record is marked finished, so a joiner sees the result.
// 4. A wait for go or done first tries the event without blocking for up
//    to ten microseconds, and only while the process has a processor to
//    spare for it: a spin is a bet that the other side acts within that
//    time, and it cannot when the spinners and the running tasks already
//    hold every processor. So an idle pool sleeps in the kernel and costs
//    nothing.
// 5. Workers start when a task first needs one, not with the pool: a run
//    that hands a pool little or no work then pays for no threads it never
//    uses, and thread starts are slow on a loaded machine. The open count
//    still opens the pool; the maximum still bounds it.
// 6. Destruction wakes every worker before it waits for the first, so the
//    workers end side by side rather than one wake-up after another.
#include "Corvalde/Sys/ThreadPool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Corvalde/Sys/ThreadSafeQueue.h"
#include "Corvalde/Sys/Time.h"

namespace Corvalde::Thread {
namespace {

// How long a wait tries without blocking. An owner that keeps a pool busy
// with short jobs hands the next one over within that time (one pass of
// its update over the pools), and then neither side sleeps in the kernel or
// has to be woken from it; a shorter spin misses those hand-offs, a longer
// one only burns the processor of an idle worker.
constexpr uint64_t kSpinNanoseconds = 10000;
// Takes between two looks at the clock.
constexpr int kTakesPerClockRead = 16;

// Threads of every pool that spin in Take or run a task.
std::atomic<uint32_t> g_busyThreads{0};

uint32_t ProcessorsOfProcess()
{
    static const uint32_t count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint32_t>(CPU_COUNT(&set));
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<uint32_t>(online) : 1u;
    }();
    return count;
}

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A bounded spin; false when it did not take the event. One processor is
// always left to the thread that is to signal.
bool SpinTake(Event& event)
{
    const uint32_t busy = g_busyThreads.fetch_add(1, std::memory_order_relaxed) + 1;
    bool taken = false;
    if (busy < ProcessorsOfProcess()) {
        const uint64_t deadline = Time::GetNanoseconds() + kSpinNanoseconds;
        do {
            for (int i = 0; i < kTakesPerClockRead && !taken; ++i) {
                if (event.WaitTimeout(0) != nullptr)
                    taken = true;
                else
                    CpuRelax();
            }
        } while (!taken && Time::GetNanoseconds() < deadline);
    }
    g_busyThreads.fetch_sub(1, std::memory_order_relaxed);
    return taken;
}

void Take(Event& event)
{
    if (event.WaitTimeout(0) != nullptr || SpinTake(event)) return;
    event.Wait();
}

// Makes a worker and starts its thread; null when the thread cannot start.
PoolWorker* StartWorker(ThreadPool* pool, std::size_t stackSize)
{
    auto* worker = new PoolWorker();
    worker->pool = pool;
    if (!Create(PoolWorkerMain, worker, &worker->thread, kPoolWorkerName, 0, stackSize)) {
        delete worker;
        return nullptr;
    }
    return worker;
}

// The second half of stopping a worker: the caller signalled go already.
void StopWorker(PoolWorker* worker)
{
    worker->done.Wait();
    if (worker->thread != nullptr) {
        worker->go.Signal();
        Join(worker->thread);
        Release(worker->thread);
        worker->thread = nullptr;
    }
    worker->go.Destroy();
    worker->done.Destroy();
}

}  // namespace

uint32_t PoolWorkerMain(void* parameter)
{
    auto* worker = static_cast<PoolWorker*>(parameter);
    for (;;) {
        worker->done.Signal();
        Take(worker->go);
        if (worker->entry == nullptr) {
            worker->done.Signal();
            return 0;
        }
        ThreadRecord* task = worker->task.load(std::memory_order_acquire);
        task->state.store(kStateRunning, std::memory_order_release);
        g_busyThreads.fetch_add(1, std::memory_order_relaxed);
        const uint32_t result = worker->entry(worker->parameter);
        g_busyThreads.fetch_sub(1, std::memory_order_relaxed);
        task->result = result;
        task->state.store(kStateFinished, std::memory_order_release);
        task->state.notify_all();
        worker->task.store(nullptr, std::memory_order_release);
        worker->entry = nullptr;
        worker->parameter = nullptr;
        Release(task);
        Util::SpinningLock lock(worker->pool->mutex);
        worker->pool->idle.push_back(worker);
    }
}

bool CreateThreadPool(ThreadPool** out, uint32_t openCount, uint32_t maximum)
{
    if (out == nullptr) return false;
    *out = new ThreadPool(openCount, maximum);
    return true;
}

bool DestroyThreadPool(ThreadPool* pool)
{
    if (pool == nullptr) return true;
    {
        std::lock_guard<Mutex> lock(pool->mutex);
        pool->idle.clear();
        pool->openCount = 0;
    }
    // Workers are stopped without the mutex: a busy one takes it to go back
    // to the idle list once its task is over. An idle worker wakes with no
    // entry and ends; a busy one finds go waiting when its task is over.
    for (PoolWorker* worker : pool->all) worker->go.Signal();
    for (PoolWorker* worker : pool->all) {
        StopWorker(worker);
        delete worker;
    }
    {
        std::lock_guard<Mutex> lock(pool->mutex);
        pool->all.clear();
        pool->idle.clear();
    }
    pool->mutex.Destroy();
    delete pool;
    return true;
}

PoolWorker* AcquireWorker(ThreadPool* pool, uint32_t flags, std::size_t stackSize)
{
    if (pool == nullptr || flags != 0) return nullptr;
    Util::SpinningLock lock(pool->mutex);
    if (pool->openCount == 0) return nullptr;
    if (!pool->idle.empty()) {
        PoolWorker* worker = pool->idle.back();
        pool->idle.pop_back();
        return worker;
    }
    if (pool->maximum != 0 && pool->all.size() >= pool->maximum) return nullptr;
    PoolWorker* worker = StartWorker(pool, stackSize);
    if (worker != nullptr) pool->all.push_back(worker);
    return worker;
}

bool RunOnPool(ThreadPool* pool, Entry entry, void* parameter, ThreadRecord** task, uint32_t flags,
               std::size_t stackSize)
{
    if (task == nullptr) return false;
    *task = nullptr;
    if (entry == nullptr) return false;
    // The worker first: a busy pool then costs one lock, no record.
    PoolWorker* worker = AcquireWorker(pool, flags, stackSize);
    if (worker == nullptr) return false;
    ThreadRecord* record = AllocateRecord(entry, parameter, nullptr, kStateRunning, 2);
    if (record == nullptr) {
        std::lock_guard<Mutex> lock(pool->mutex);
        pool->idle.push_back(worker);
        return false;
    }
    Take(worker->done);
    record->poolWorker = worker;
    worker->thread->poolWorker = worker;
    worker->entry = entry;
    worker->parameter = parameter;
    worker->task.store(record, std::memory_order_release);
    *task = record;
    worker->go.Signal();
    return true;
}

bool RunOnPoolDetached(ThreadPool* pool, Entry entry, void* parameter, uint32_t flags, std::size_t stackSize)
{
    ThreadRecord* task = nullptr;
    if (!RunOnPool(pool, entry, parameter, &task, flags, stackSize)) return false;
    Release(task);
    return true;
}

}  // namespace Corvalde::Thread
