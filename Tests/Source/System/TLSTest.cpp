/*
 * Checks values that are made on first use, one per thread and key, and destroyed at thread end or
 * by RunDestructors. The creator and destructor callbacks count their runs in two atomics that the
 * fixture zeroes. The tests join their threads before the final comparison of the counts, because
 * a thread's values are destroyed while it ends.
 */
#include "Corvalde/Sys/TLS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Thread.h"

namespace TLS = Corvalde::Thread::TLS;

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

void* MakeCounter(void* argument)
{
    ++g_created;
    // The number travels inside the pointer itself, so a null argument makes a value of 0.
    return new int(static_cast<int>(reinterpret_cast<intptr_t>(argument)));
}

void DestroyCounter(void* value)
{
    ++g_destroyed;
    delete static_cast<int*>(value);
}

class ThreadTLS : public testing::Test {
protected:
    void SetUp() override
    {
        g_created = 0;
        g_destroyed = 0;
    }
};

}  // namespace

TEST_F(ThreadTLS, ValueIsMadeOncePerThreadAndDestroyedWhenTheThreadEnds)
{
    // Static, so that the captureless entry function given to Create below can name it.
    constinit static TLS::Key key;
    int* mine = static_cast<int*>(TLS::GetOrCreate(&key, MakeCounter, reinterpret_cast<void*>(intptr_t{11}),
                                                   DestroyCounter));
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(*mine, 11);
    // The value exists already, so the creator does not run and the null argument has no effect.
    EXPECT_EQ(TLS::GetOrCreate(&key, MakeCounter, nullptr, DestroyCounter), mine);
    EXPECT_EQ(g_created.load(), 1);

    // Threads started here and elsewhere each get their own value.
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::latch taken(kThreads);  // all alive at once, so no value is reused
    std::vector<void*> values(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            values[t] = TLS::GetOrCreate(&key, MakeCounter, nullptr, DestroyCounter);
            taken.arrive_and_wait();
        });
    for (auto& t : threads) t.join();
    Corvalde::Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(Corvalde::Thread::Create(
        [](void*) -> uint32_t { return TLS::GetOrCreate(&key, MakeCounter, nullptr, DestroyCounter) ? 1 : 0; },
        nullptr, &record));
    ASSERT_TRUE(Corvalde::Thread::Join(record));
    EXPECT_EQ(record->result, 1u);
    Corvalde::Thread::Release(record);

    std::set<void*> distinct(values.begin(), values.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1));
    // Eight std threads, one thread from Create and this one make 10 values. This thread is still
    // alive, so only 9 of them are destroyed.
    EXPECT_EQ(g_created.load(), kThreads + 2);
    EXPECT_EQ(g_destroyed.load(), kThreads + 1);
    // Counts the set-up of the key, not its values: it stays 1 although 10 values were made.
    EXPECT_EQ(key.created.load(), 1);
    EXPECT_EQ(key.destructor, DestroyCounter);
}

TEST_F(ThreadTLS, RunDestructorsDestroysTheCallingThreadsValuesOnce)
{
    constinit static TLS::Key key;
    // A thread of its own keeps RunDestructors away from values the test's thread holds, and its
    // end destroys the second value.
    std::thread([] {
        void* first = TLS::GetOrCreate(&key, MakeCounter, DestroyCounter);
        TLS::RunDestructors();
        EXPECT_EQ(g_destroyed.load(), 1);
        void* second = TLS::GetOrCreate(&key, MakeCounter, DestroyCounter);
        EXPECT_NE(second, nullptr);
        (void)first;
    }).join();
    // The fresh value went with the thread; the first was not destroyed again.
    EXPECT_EQ(g_created.load(), 2);
    EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(ThreadTLS, KeyWithoutDestructorAndCreatorWithoutValue)
{
    constinit static TLS::Key key;
    // A null from the creator is not kept as a value: the next call with a creator runs it and
    // gets &value.
    EXPECT_EQ(TLS::GetOrCreate(&key, [](void*) -> void* { return nullptr; }, nullptr), nullptr);
    EXPECT_EQ(key.created.load(), 1);
    static int value = 3;
    EXPECT_EQ(TLS::GetOrCreate(&key, [](void*) -> void* { return &value; }, nullptr), &value);
    // With a value present the creator is not needed and may be null.
    EXPECT_EQ(TLS::GetOrCreate(&key, nullptr, nullptr), &value);
    EXPECT_EQ(TLS::GetOrCreate(nullptr, MakeCounter, DestroyCounter), nullptr);
}

TEST(ThreadTLSDeathTest, MoreThanSixteenKeysStopTheProcess)
{
    // The statement runs in a child process, so the keys it uses up are not missing here. One key
    // more than kMaxKeys overflows the list however many are already in it.
    EXPECT_DEATH(
        {
            static TLS::Key keys[TLS::kMaxKeys + 1];
            for (TLS::Key& key : keys) TLS::GetOrCreate(&key, MakeCounter, DestroyCounter);
        },
        "Thread-local key list is full");
}
