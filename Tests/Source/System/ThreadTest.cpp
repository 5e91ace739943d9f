/*
 * Checks counters, sleeping, one-time calls, the recursive mutex and the life of thread records.
 * Most tests start threads, let them note what they saw, and compare only after joining them, so
 * the notes need no lock. A record from Create is joined first, then read, then released, since
 * the release gives up the caller's hold on it. Where a thread is detached or released early, an
 * atomic count takes the place of the join.
 */
#include "Corvalde/Sys/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Event.h"

namespace Thread = Corvalde::Thread;

namespace {

// Sleep primitive that records its calls instead of sleeping.
std::vector<uint64_t> g_sleepCalls;
void RecordSleep(uint64_t microseconds)
{
    // No lock is needed: Sleep calls the primitive on the calling thread, and one test alone uses
    // it.
    g_sleepCalls.push_back(microseconds);
}

uint32_t ReturnParameter(void* parameter)
{
    // The number travels inside the pointer and is cut to 32 bits.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
}

}  // namespace

TEST(Thread, AtomicCountersReturnTheNewValueAndLoseNoUpdate)
{
    int32_t counter = 5;
    EXPECT_EQ(Thread::AtomicIncrement(&counter), 6);
    EXPECT_EQ(Thread::AtomicDecrement(&counter), 5);

    counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 100000;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                // Two steps up and one down add 1 per round, so 8 threads with 100000 rounds end
                // at 800000. A lost update would change the sum.
                Thread::AtomicIncrement(&counter);
                Thread::AtomicIncrement(&counter);
                Thread::AtomicDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(Thread, SleepSplitsLongSleepsIntoChunks)
{
    // The primitive is shared by all callers of Sleep, so the old one is put back at the end.
    const Thread::SleepPrimitive previous = Thread::SetSleepPrimitiveForTesting(RecordSleep);
    struct Case {
        uint32_t milliseconds;
        std::vector<uint64_t> calls;
    };
    // A call sleeps for at most 4000000000 microseconds, and the rest always follows, even when it
    // is 0. 9000000 ms are 9000000000 microseconds: two full chunks and 1000000000. Exactly
    // 4000000 ms give one full chunk and then 0.
    const Case cases[] = {
        {9000000, {4000000000ull, 4000000000ull, 1000000000ull}},
        {3999999, {3999999000ull}},
        {4000000, {4000000000ull, 0}},
        {0, {0}},
        {0xffffffffu, {4000000000ull * 1073, 2967295000ull}},
    };
    for (const Case& c : cases) {
        g_sleepCalls.clear();
        EXPECT_TRUE(Thread::Sleep(c.milliseconds));
        if (c.milliseconds == 0xffffffffu) {
            // The largest argument is 4294967295000 microseconds: 1073 full chunks and a rest of
            // 2967295000, so 1074 calls. The row's first number is the sum of the chunks, so only
            // the last call is compared with it.
            ASSERT_EQ(g_sleepCalls.size(), 1074u);
            EXPECT_EQ(g_sleepCalls.back(), c.calls.back());
        } else {
            EXPECT_EQ(g_sleepCalls, c.calls) << c.milliseconds;
        }
    }
    Thread::SetSleepPrimitiveForTesting(previous);
}

namespace {
// Atomic, because the handler runs on the sleeping thread while the test reads the count on its
// own.
std::atomic<int> g_interruptions{0};
void CountInterruption(int)
{
    ++g_interruptions;
}
}  // namespace

TEST(Thread, InterruptedSleepStillLastsAsLongAsAsked)
{
    struct sigaction action {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction old {};
    // The handler must be in place before the first signal is sent, since SIGUSR1 ends the process
    // by default.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        started = true;
        const auto begin = std::chrono::steady_clock::now();
        Thread::Sleep(150);
        slept = std::chrono::steady_clock::now() - begin;
        done = true;
    });
    while (!started) std::this_thread::yield();
    // Pace the interruptions; they end when the sleeper is done.
    while (!done) {
        // The handle stays valid even if the sleeper has just finished, because it is joined only
        // after this loop.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    // At least two interruptions, so the sleep was resumed after a resumed sleep as well.
    EXPECT_GT(g_interruptions.load(), 1);
    EXPECT_GE(slept, std::chrono::milliseconds(150));
}

namespace {
std::atomic<int> g_onceRuns{0};
std::atomic<bool> g_onceFinished{false};
void SlowOnce(void* argument)
{
    ++g_onceRuns;
    *static_cast<int*>(argument) = 42;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the window for waiters
    // The last step of the function: a caller that gets back from CallOnce earlier would still see
    // false.
    g_onceFinished = true;
}
}  // namespace

TEST(Thread, CallOnceRunsOnceAndOthersWaitForIt)
{
    constinit static Thread::OnceFlag flag;
    int value = 0;
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            Thread::CallOnce(&flag, SlowOnce, &value);
            if (!g_onceFinished) ++sawUnfinished;
        });
    for (auto& t : threads) t.join();
    // A call long after the first finished must not run the function again either.
    Thread::CallOnce(&flag, SlowOnce, &value);
    EXPECT_EQ(g_onceRuns.load(), 1);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(sawUnfinished.load(), 0);
}

TEST(Thread, MutexIsRecursiveAndExcludesOtherThreads)
{
    Thread::Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    auto tryFromOtherThread = [&] {
        int result = -1;
        std::thread([&] {
            // Tried from another thread because the mutex is recursive: its owner would succeed.
            // EBUSY means it is held elsewhere.
            result = pthread_mutex_trylock(mutex.native());
            if (result == 0) pthread_mutex_unlock(mutex.native());
        }).join();
        return result;
    };
    EXPECT_EQ(tryFromOtherThread(), EBUSY);
    mutex.Unlock();
    // Locked twice, so one Unlock still leaves it held; only the second frees it.
    EXPECT_EQ(tryFromOtherThread(), EBUSY);
    mutex.Unlock();
    EXPECT_EQ(tryFromOtherThread(), 0);

    int64_t shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                std::lock_guard<Thread::Mutex> outer(mutex);
                // A mutex that is not recursive would block its own thread here. The plain counter
                // reaches 4 * 50000 only if the threads exclude each other.
                std::lock_guard<Thread::Mutex> inner(mutex);
                ++shared;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 200000);
    // Called when all threads are joined and no lock is held.
    mutex.Destroy();
}

namespace {
// Filled in by the new thread and read by its creator after Join, so plain fields are enough.
struct HandOff {
    // Points to the creator's own handle variable, so the thread can check that it was filled
    // before the entry ran.
    Thread::ThreadRecord* const* handle = nullptr;
    bool sawOwnRecord = false;
    bool sawHandleStored = false;
    bool selfJoinRefused = false;
    std::string kernelName;
    std::size_t stackSize = 0;
};

uint32_t InspectSelf(void* parameter)
{
    auto* h = static_cast<HandOff*>(parameter);
    Thread::ThreadRecord* self = Thread::GetCurrent();
    h->sawOwnRecord = self != nullptr && self->parameter == parameter;
    h->sawHandleStored = *h->handle == self && self->handle == pthread_self();
    // Waiting for itself would never end, so Join has to answer false.
    h->selfJoinRefused = !Thread::Join(self);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    h->kernelName = name;
    pthread_attr_t attribute;
    // Asks for the stack the thread really has. If the query fails, stackSize stays 0 and the
    // creator's check fails.
    if (pthread_getattr_np(pthread_self(), &attribute) == 0) {
        pthread_attr_getstacksize(&attribute, &h->stackSize);
        pthread_attr_destroy(&attribute);
    }
    return 99;
}
}  // namespace

TEST(Thread, EntrySeesItsStoredRecordAndItsName)
{
    Thread::ThreadRecord* record = nullptr;
    HandOff handOff;
    handOff.handle = &record;
    const char* longName = "Corvalde Thread Pool Worker";
    ASSERT_TRUE(Thread::Create(InspectSelf, &handOff, &record, longName, 0, 1 << 20));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(Thread::Join(record));
    EXPECT_EQ(record->state.load(), Thread::kStateFinished);
    EXPECT_EQ(record->result, 99u);
    EXPECT_STREQ(record->name, longName);
    EXPECT_TRUE(handOff.sawOwnRecord);
    EXPECT_TRUE(handOff.sawHandleStored);
    EXPECT_TRUE(handOff.selfJoinRefused);
    // Linux keeps 15 characters of a thread name, here "Corvalde Thread", while the record keeps
    // all of it.
    EXPECT_EQ(handOff.kernelName, std::string(longName, 15));
    EXPECT_GE(handOff.stackSize, std::size_t{1} << 20);
    EXPECT_TRUE(Thread::Release(record));
}

TEST(Thread, TinyStackIsRaisedToThePlatformMinimum)
{
    Thread::ThreadRecord* record = nullptr;
    HandOff handOff;
    handOff.handle = &record;
    // Asks for a stack of 1 byte and passes no name; the record then holds an empty string.
    ASSERT_TRUE(Thread::Create(InspectSelf, &handOff, &record, nullptr, 0, 1));
    ASSERT_TRUE(Thread::Join(record));
    EXPECT_GE(handOff.stackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    EXPECT_STREQ(record->name, "");
    Thread::Release(record);
}

TEST(Thread, CreateRefusesFlagsAndLeavesNoHandle)
{
    for (uint32_t flags : {1u, 2u, 0x80000000u}) {
        // Starts as a bogus pointer that is not null, so a null afterwards shows that Create
        // cleared it.
        Thread::ThreadRecord* record = reinterpret_cast<Thread::ThreadRecord*>(0x1);
        EXPECT_FALSE(Thread::Create(ReturnParameter, nullptr, &record, "x", flags, 0)) << flags;
        EXPECT_EQ(record, nullptr);
    }
    EXPECT_FALSE(Thread::Create(ReturnParameter, nullptr, nullptr, "x", 0, 0));
    EXPECT_FALSE(Thread::Join(nullptr));
    EXPECT_FALSE(Thread::Release(nullptr));
}

TEST(Thread, JoinOfAFinishedThreadReturnsAtOnce)
{
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReturnParameter, reinterpret_cast<void*>(uintptr_t{5}), &record, "done", 0, 0));
    int32_t state = record->state.load();
    while (state != Thread::kStateFinished) {
        // Sleeps until the state differs from the one last seen. The loop is needed because the
        // state may change to something other than finished.
        record->state.wait(state);
        state = record->state.load();
    }
    EXPECT_TRUE(Thread::Join(record));
    // Joining again is allowed as long as the caller still holds its reference.
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_EQ(record->result, 5u);
    // Never joined through pthread: the last release detaches it.
    Thread::Release(record);
}

namespace {
// Set by released threads once they no longer touch the test's events.
std::atomic<int> g_releasedDone{0};
uint32_t WaitThenReport(void* parameter)
{
    static_cast<Thread::Event*>(parameter)->Wait();
    g_releasedDone.fetch_add(1);
    // The count is global because this call may still be running when the test has returned.
    g_releasedDone.notify_all();
    return 0;
}
}  // namespace

TEST(Thread, CreatorMayReleaseBeforeTheThreadEnds)
{
    g_releasedDone = 0;
    Thread::Event go;
    Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitThenReport, &go, &record, "early release", 0, 0));
    Thread::Release(record);  // the thread's own reference keeps the record
    ASSERT_TRUE(Thread::CreateDetached(
        [](void*) -> uint32_t {
            g_releasedDone.fetch_add(1);
            g_releasedDone.notify_all();
            return 0;
        },
        nullptr, "detached"));
    go.Signal();
    // Waits for one report from each thread. Neither can be joined: one handle was released and
    // the other never existed.
    for (int seen = g_releasedDone.load(); seen != 2; seen = g_releasedDone.load()) g_releasedDone.wait(seen);
}

TEST(Thread, ManyThreadsJoinWithTheirResults)
{
    constexpr uintptr_t kCount = 200;
    std::vector<Thread::ThreadRecord*> records;
    // All threads are started before the first is joined, so many may be alive or finished
    // together.
    for (uintptr_t i = 0; i < kCount; ++i) {
        Thread::ThreadRecord* record = nullptr;
        ASSERT_TRUE(Thread::Create(ReturnParameter, reinterpret_cast<void*>(i), &record, "many", 0, 0));
        records.push_back(record);
    }
    for (uintptr_t i = 0; i < kCount; ++i) {
        EXPECT_TRUE(Thread::Join(records[i]));
        // Read before the release, which may free the record.
        EXPECT_EQ(records[i]->result, i);
        Thread::Release(records[i]);
    }
}

TEST(Thread, MainThreadHasARecordAndForeignThreadsHaveNone)
{
    Thread::ThreadRecord* main = Thread::GetCurrent();
    ASSERT_NE(main, nullptr);
    // The main thread was not started through Create, so its record has no entry function.
    EXPECT_EQ(main->entry, nullptr);
    EXPECT_EQ(main->state.load(), Thread::kStateRunning);
    EXPECT_EQ(main->poolWorker, nullptr);
    // This is the calling thread's own record, so the join is refused.
    EXPECT_FALSE(Thread::Join(main));

    // Not null at first, so the null below must come from GetCurrent. A std::thread gets no record
    // made for it.
    Thread::ThreadRecord* foreign = reinterpret_cast<Thread::ThreadRecord*>(0x1);
    std::thread([&] { foreign = Thread::GetCurrent(); }).join();
    EXPECT_EQ(foreign, nullptr);
}
