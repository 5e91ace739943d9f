// Thread records, the recursive mutex, atomic counters, CallOnce and Sleep.
//
// 1. A new thread never runs its entry before its creator has stored the
//    record: the start routine waits on the record's atomic state until
//    the creator sets it to running.
// 2. A record has two references, the creator's and the thread's; the last
//    release detaches the pthread unless it was joined, then frees the
//    record.
// 3. Sleep splits long sleeps into chunks of 4,000,000 ms and sleeps with
//    nanosleep, resuming after an interruption with the time left.
#include "Corvalde/Sys/Thread.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/ThreadPool.h"
#include "ThreadInternal.h"

namespace Corvalde::Thread {
namespace {

// Linux keeps at most 15 characters of a thread's name in the kernel.
constexpr std::size_t kKernelNameLength = 15;

constexpr uint32_t kSleepChunkMilliseconds = 4000000;
constexpr uint64_t kSleepChunkMicroseconds = 4000000000ull;

constexpr uint32_t kTaskJoinSliceMilliseconds = 10;

void NanoSleep(uint64_t microseconds)
{
    timespec left{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    timespec rest{};
    while (nanosleep(&left, &rest) != 0 && errno == EINTR) left = rest;
}

std::atomic<SleepPrimitive> g_sleepPrimitive{NanoSleep};

// The one attribute object of every mutex: type recursive.
pthread_mutexattr_t g_mutexAttribute;
constinit OnceFlag g_mutexAttributeOnce;

void InitMutexAttribute(void*)
{
    pthread_mutexattr_init(&g_mutexAttribute);
    pthread_mutexattr_settype(&g_mutexAttribute, PTHREAD_MUTEX_RECURSIVE);
}

// Process-wide thread state. The key-list mutex lives in raw storage and is
// built when the thread system starts, which may be before this file's own
// dynamic initialisation.
constinit OnceFlag g_threadSystemOnce;
alignas(Mutex) unsigned char g_keyListStorage[sizeof(Mutex)];
constinit TLS::Key g_currentRecordKey;
std::atomic<ThreadRecord*> g_mainRecord{nullptr};

void StartOnce(void*)
{
    new (g_keyListStorage) Mutex();
    if (!Internal::EnsureKey(&g_currentRecordKey, nullptr))
        Debug::Halt("Cannot create the thread-record key\n");
    ThreadRecord* main = AllocateRecord(nullptr, nullptr, nullptr, kStateRunning, 1);
    if (main == nullptr) Debug::Halt("Out of memory");
    main->handle = pthread_self();
    pthread_setspecific(g_currentRecordKey.key, main);
    g_mainRecord.store(main, std::memory_order_release);
}

void FreeRecord(ThreadRecord* record)
{
    record->~ThreadRecord();
    Memory::Free(record);
}

void* StartRoutine(void* argument)
{
    auto* record = static_cast<ThreadRecord*>(argument);
    pthread_setspecific(g_currentRecordKey.key, record);
    if (record->name[0] != '\0') {
        char shortName[kKernelNameLength + 1];
        std::strncpy(shortName, record->name, kKernelNameLength);
        shortName[kKernelNameLength] = '\0';
        pthread_setname_np(pthread_self(), shortName);
    }
    while (record->state.load(std::memory_order_acquire) == kStateNotReleased)
        record->state.wait(kStateNotReleased, std::memory_order_acquire);

    const uint32_t result = record->entry(record->parameter);
    record->result = result;
    record->state.store(kStateFinished, std::memory_order_release);
    record->state.notify_all();
    pthread_setspecific(g_currentRecordKey.key, nullptr);
    Release(record);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

namespace Internal {

Mutex& KeyListMutex()
{
    return *std::launder(reinterpret_cast<Mutex*>(g_keyListStorage));
}

}  // namespace Internal

int32_t AtomicIncrement(int32_t* counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_add(1, std::memory_order_seq_cst) + 1;
}

int32_t AtomicDecrement(int32_t* counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

bool Sleep(uint32_t milliseconds)
{
    const SleepPrimitive sleep = g_sleepPrimitive.load(std::memory_order_acquire);
    while (milliseconds > kSleepChunkMilliseconds - 1) {
        sleep(kSleepChunkMicroseconds);
        milliseconds -= kSleepChunkMilliseconds;
    }
    sleep(static_cast<uint64_t>(milliseconds) * 1000);
    return true;
}

SleepPrimitive SetSleepPrimitiveForTesting(SleepPrimitive primitive)
{
    return g_sleepPrimitive.exchange(primitive != nullptr ? primitive : NanoSleep);
}

void CallOnce(OnceFlag* flag, OnceFunction function, void* argument)
{
    if (flag->done.load(std::memory_order_acquire) != 0) return;
    if (flag->counter.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        flag->done.store(1, std::memory_order_release);
        flag->done.notify_all();
        return;
    }
    while (flag->done.load(std::memory_order_acquire) == 0) flag->done.wait(0, std::memory_order_acquire);
}

void Mutex::Init()
{
    CallOnce(&g_mutexAttributeOnce, InitMutexAttribute);
    pthread_mutex_init(&mutex_, &g_mutexAttribute);
}

void Mutex::Lock()
{
    pthread_mutex_lock(&mutex_);
}

void Mutex::Unlock()
{
    pthread_mutex_unlock(&mutex_);
}

void Mutex::Destroy()
{
    pthread_mutex_destroy(&mutex_);
}

void StartThreadSystem()
{
    CallOnce(&g_threadSystemOnce, StartOnce);
}

void ShutdownThreadSystem()
{
    ThreadRecord* main = g_mainRecord.exchange(nullptr, std::memory_order_acq_rel);
    if (main == nullptr) return;
    if (pthread_getspecific(g_currentRecordKey.key) == main) pthread_setspecific(g_currentRecordKey.key, nullptr);
    FreeRecord(main);
}

ThreadRecord* AllocateRecord(Entry entry, void* parameter, const char* name, int32_t state, int32_t references)
{
    const std::size_t nameLength = name != nullptr ? std::strlen(name) : 0;
    void* block = Memory::AllocateUnchecked(sizeof(ThreadRecord) + nameLength + 1);
    if (block == nullptr) return nullptr;
    auto* record = new (block) ThreadRecord{};
    char* storedName = reinterpret_cast<char*>(record + 1);
    if (nameLength != 0) std::memcpy(storedName, name, nameLength);
    storedName[nameLength] = '\0';
    record->handle = 0;
    record->parameter = parameter;
    record->entry = entry;
    record->state.store(state, std::memory_order_relaxed);
    record->references = references;
    record->result = 0;
    record->poolWorker = nullptr;
    record->joined.store(0, std::memory_order_relaxed);
    record->name = storedName;
    return record;
}

bool Create(Entry entry, void* parameter, ThreadRecord** handle, const char* name, uint32_t flags,
            std::size_t stackSize)
{
    if (handle == nullptr) return false;
    *handle = nullptr;
    if (flags != 0 || entry == nullptr) return false;
    StartThreadSystem();

    ThreadRecord* record = AllocateRecord(entry, parameter, name, kStateNotReleased, 2);
    if (record == nullptr) return false;

    pthread_attr_t attribute;
    if (pthread_attr_init(&attribute) != 0) {
        FreeRecord(record);
        return false;
    }
    bool ok = true;
    if (stackSize > 0) {
        if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
        ok = pthread_attr_setstacksize(&attribute, stackSize) == 0;
    }
    pthread_t thread{};
    if (ok) ok = pthread_create(&thread, &attribute, StartRoutine, record) == 0;
    pthread_attr_destroy(&attribute);
    if (!ok) {
        FreeRecord(record);
        return false;
    }
    record->handle = thread;
    *handle = record;
    record->state.store(kStateRunning, std::memory_order_release);
    record->state.notify_all();
    return true;
}

bool CreateDetached(Entry entry, void* parameter, const char* name)
{
    ThreadRecord* record = nullptr;
    if (!Create(entry, parameter, &record, name, 0, 0)) return false;
    Release(record);
    return true;
}

bool Release(ThreadRecord* record)
{
    if (record == nullptr) return false;
    if (AtomicDecrement(&record->references) == 0) {
        if (record->handle != 0 && record->entry != nullptr &&
            record->joined.load(std::memory_order_acquire) == 0)
            pthread_detach(record->handle);
        FreeRecord(record);
    }
    return true;
}

namespace {

// A pool task has no pthread of its own. While it is its worker's current
// task, the worker signals done only once the task is over; the signal is
// given back so that the next waiter, or the next RunOnPool, still gets it.
// The wait is cut into slices, so that a task that ends while another
// caller takes done is still seen as finished.
bool JoinTask(ThreadRecord* record, PoolWorker* worker)
{
    if (GetCurrent() == record) return false;  // a task cannot wait for itself
    while (record->state.load(std::memory_order_acquire) != kStateFinished &&
           worker->task.load(std::memory_order_acquire) == record) {
        if (worker->done.WaitTimeout(kTaskJoinSliceMilliseconds) != nullptr) {
            worker->done.Signal();
            break;
        }
    }
    return true;
}

}  // namespace

bool Join(ThreadRecord* record)
{
    if (record == nullptr) return false;
    if (record->state.load(std::memory_order_acquire) == kStateFinished) return true;
    PoolWorker* worker = record->poolWorker;
    if (worker != nullptr && record != worker->thread) return JoinTask(record, worker);
    if (record->handle == 0 || record->entry == nullptr) return false;
    if (pthread_equal(record->handle, pthread_self())) return false;
    if (record->joined.exchange(1, std::memory_order_acq_rel) == 0)
        return pthread_join(record->handle, nullptr) == 0;
    // Another thread is collecting it: wait until it has finished.
    int32_t state = record->state.load(std::memory_order_acquire);
    while (state != kStateFinished) {
        record->state.wait(state, std::memory_order_acquire);
        state = record->state.load(std::memory_order_acquire);
    }
    return true;
}

ThreadRecord* GetCurrent()
{
    StartThreadSystem();
    auto* record = static_cast<ThreadRecord*>(pthread_getspecific(g_currentRecordKey.key));
    // A pool worker running a task answers with the task's record.
    if (record != nullptr && record->poolWorker != nullptr && record == record->poolWorker->thread) {
        ThreadRecord* task = record->poolWorker->task.load(std::memory_order_acquire);
        if (task != nullptr) return task;
    }
    return record;
}

}  // namespace Corvalde::Thread
