// A pool of reusable worker threads, each running one task at a time.
//
// A task is an entry with a parameter and gets a thread record of its own:
// inside the task GetCurrent returns that record, and the record can be
// joined like a thread's. A worker and its caller hand over through the
// worker's go and done events only: done says the worker is at the top of
// its loop and ready, go wakes it (with a task, or with none to end it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Thread {

inline constexpr const char* kPoolWorkerName = "Corvalde Thread Pool Worker";

class ThreadPool;

struct PoolWorker {
    ThreadRecord* thread = nullptr;  // the worker's own thread
    ThreadPool* pool = nullptr;
    Event go;
    Event done;
    // Written by the caller between done and go, read by the worker after
    // go; task is atomic because Join and GetCurrent read it from outside.
    std::atomic<ThreadRecord*> task{nullptr};
    Entry entry = nullptr;
    void* parameter = nullptr;
};

class ThreadPool {
public:
    ThreadPool(uint32_t openCount, uint32_t maximum) : openCount(openCount), maximum(maximum) {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    uint32_t openCount;  // 0: closed, hands out no worker
    uint32_t maximum;    // 0: no limit
    Mutex mutex;         // guards both lists
    std::vector<PoolWorker*, Memory::AllocSTL<PoolWorker*>> idle;  // taken from the back
    std::vector<PoolWorker*, Memory::AllocSTL<PoolWorker*>> all;
};

// Builds a pool, open when openCount is not 0. Its workers start as tasks
// first need them (AcquireWorker). True (false only for a null out pointer).
bool CreateThreadPool(ThreadPool** pool, uint32_t openCount, uint32_t maximum);
// Closes the pool, stops every worker (a busy one finishes its task first)
// and frees everything. Null is accepted. True.
bool DestroyThreadPool(ThreadPool* pool);

// An idle worker, else a newly started one; null for a closed pool, when the
// maximum is reached, when its thread cannot be started, or when flags are
// not 0 (no flag has a meaning).
PoolWorker* AcquireWorker(ThreadPool* pool, uint32_t flags, std::size_t stackSize);
// Runs entry(parameter) on a worker. True with *task holding the task's
// record (the caller owns one reference; Release it); false, *task null,
// when no worker could be had or flags are not 0.
bool RunOnPool(ThreadPool* pool, Entry entry, void* parameter, ThreadRecord** task, uint32_t flags,
               std::size_t stackSize);
// RunOnPool, releasing the caller's reference to the task at once.
bool RunOnPoolDetached(ThreadPool* pool, Entry entry, void* parameter, uint32_t flags, std::size_t stackSize);

// The workers' thread entry; parameter is the PoolWorker.
uint32_t PoolWorkerMain(void* worker);

}  // namespace Corvalde::Thread
