// Threads, recursive mutexes, atomic counters, a one-time initialiser and a
// millisecond sleep.
//
// Every thread of the core, streaming, downloader and channel code starts
// through Create, which keeps a reference-counted record per thread: one
// reference for the creator's handle, one for the thread itself. The record
// lives until both are released. The main thread has a record too, made
// when the thread system starts (at core start-up).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Corvalde::Thread {

// ---------------------------------------------------------------------------
// Atomic counters: sequentially consistent; they return the new value.
int32_t AtomicIncrement(int32_t* counter);
int32_t AtomicDecrement(int32_t* counter);

// ---------------------------------------------------------------------------
// Sleeps at least that long (an interrupted sleep resumes); returns true.
bool Sleep(uint32_t milliseconds);

// The primitive behind Sleep: sleeps the given number of microseconds.
using SleepPrimitive = void (*)(uint64_t microseconds);
// Tests only: replaces the primitive (null restores the real one) and
// returns the previous one.
SleepPrimitive SetSleepPrimitiveForTesting(SleepPrimitive primitive);

// ---------------------------------------------------------------------------
// One-time initialisation. A zero-initialised flag (OnceFlag flag{}) is
// ready; it may be constinit.
struct OnceFlag {
    std::atomic<uint8_t> done{0};
    std::atomic<int32_t> counter{0};
};

using OnceFunction = void (*)(void* argument);

// Runs function(argument) exactly once per flag; every other caller waits
// until that run has finished.
void CallOnce(OnceFlag* flag, OnceFunction function, void* argument = nullptr);

// ---------------------------------------------------------------------------
// A recursive pthread mutex: the same thread may lock it again and must
// unlock it as often. Usable from static initialisers. The destructor leaves
// the mutex alone, so that a static mutex still works while the process
// exits; an owner that wants it gone calls Destroy.
class Mutex {
public:
    Mutex() { Init(); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Init();
    void Lock();
    void Unlock();
    void Destroy();

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

    pthread_mutex_t* native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// ---------------------------------------------------------------------------
// Thread records.

// A thread's entry: takes the parameter, returns the thread's result.
using Entry = uint32_t (*)(void* parameter);

// The thread pool's worker (a thread that runs tasks, each with a record of
// its own).
struct PoolWorker;

constexpr int32_t kStateNotReleased = 0;
constexpr int32_t kStateRunning = 1;
constexpr int32_t kStateFinished = -1;

struct ThreadRecord {
    pthread_t handle;  // 0 until the thread is started; the main thread's own for its record
    void* parameter;
    Entry entry;
    std::atomic<int32_t> state;  // kStateNotReleased, kStateRunning or kStateFinished
    int32_t references;          // changed only through the atomic counters
    uint32_t result;             // the entry's result once finished
    PoolWorker* poolWorker;      // the worker running this record; null for an ordinary thread
    std::atomic<uint8_t> joined;  // pthread_join has collected the thread
    const char* name;             // full name as given ("" for none), stored behind the record
};

// Makes a record (one block, the name copied behind the fields) with the
// given state and reference count, no pthread and no pool worker; null when
// memory is exhausted. Release frees it.
ThreadRecord* AllocateRecord(Entry entry, void* parameter, const char* name, int32_t state,
                             int32_t references);

// Starts a thread running entry(parameter). flags must be 0 (no flag has a
// meaning); a stack size of 0 is the platform's default, a smaller one than
// the platform's minimum is raised to it. True when started: *handle holds
// the record and the caller owns one reference. False with *handle null
// when the flags are not 0, the record cannot be allocated or the thread
// cannot be created; nothing is left behind.
bool Create(Entry entry, void* parameter, ThreadRecord** handle, const char* name = nullptr,
            uint32_t flags = 0, std::size_t stackSize = 0);
// Create with flags 0 and the default stack, releasing the handle at once.
bool CreateDetached(Entry entry, void* parameter, const char* name = nullptr);
// Drops one reference; the last detaches the pthread (unless it was joined)
// and frees the record. True (false only for a null record).
bool Release(ThreadRecord* record);
// Waits until the thread has finished. False for a null record, the
// calling thread's own record and a record without a thread.
bool Join(ThreadRecord* record);
// The calling thread's record (for a pool worker running a task, the
// task's record); null for a thread not started here.
ThreadRecord* GetCurrent();

// Core start-up: starts the thread system (key-list mutex, current-record
// key, the main thread's record for the calling thread). Runs once; every
// thread operation also makes sure of it.
void StartThreadSystem();
// Shutdown of module "Corvalde::Thread": frees the main thread's record.
void ShutdownThreadSystem();

}  // namespace Corvalde::Thread
