#include "Corvalde/Sys/Event.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/Clock.h"

namespace Thread = Corvalde::Thread;
namespace Platform = Corvalde::Platform;

namespace {

std::string ShmPath(const char* format, uint32_t number)
{
    char name[128];
    std::snprintf(name, sizeof name, format, number);
    return std::string("/dev/shm/sem.") + name;
}

bool Exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

TEST(ThreadEvent, TwoSignalsLeaveOnePending)
{
    Thread::Event event;
    ASSERT_TRUE(event.IsOpen());
    EXPECT_EQ(event.WaitTimeout(0), nullptr);  // unset: one attempt, no wait
    event.Signal();
    event.Signal();
    EXPECT_EQ(event.WaitTimeout(0), &event);
    EXPECT_EQ(event.WaitTimeout(20), nullptr);
}

TEST(ThreadEvent, WaitTakesASignalFromAnotherThread)
{
    Thread::Event event;
    Thread::Event reply;
    std::thread partner([&] {
        event.Wait();
        reply.Signal();
    });
    event.Signal();
    EXPECT_EQ(reply.WaitTimeout(10000), &reply);
    partner.join();
    EXPECT_EQ(event.WaitTimeout(0), nullptr);  // the partner took it
}

TEST(ThreadEvent, ConcurrentSignallersNeverLeaveTwoPending)
{
    constexpr int kThreads = 8;
    constexpr int kSignals = 100000;
    for (int round = 0; round < 20; ++round) {
        Thread::Event event;
        std::latch start(kThreads);
        std::vector<std::thread> signallers;
        for (int t = 0; t < kThreads; ++t)
            signallers.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < kSignals; ++i) event.Signal();
            });
        for (auto& t : signallers) t.join();
        ASSERT_EQ(event.WaitTimeout(0), &event) << "round " << round;
        ASSERT_EQ(event.WaitTimeout(50), nullptr) << "round " << round;
    }
}

TEST(ThreadEvent, NameExistsWhileOpenAndIsRemovedOnDestroy)
{
    std::string path;
    {
        Thread::Event event;
        path = ShmPath(Thread::kEventNameFormat, event.number);
        EXPECT_TRUE(Exists(path)) << path;
        event.Destroy();
        EXPECT_FALSE(Exists(path));
        EXPECT_FALSE(event.IsOpen());
        event.Signal();  // a destroyed event ignores use
        EXPECT_EQ(event.WaitTimeout(0), nullptr);
        event.Wait();

        event.CreateNamed("com.corvalde.test-%08x");
        path = ShmPath("com.corvalde.test-%08x", event.number);
        EXPECT_TRUE(Exists(path)) << path;
    }
    EXPECT_FALSE(Exists(path)) << "the destructor unlinks an open event";
}

TEST(ThreadEvent, RecreatingAnOpenEventReleasesTheOldName)
{
    Thread::Event event;
    const std::string first = ShmPath(Thread::kEventNameFormat, event.number);
    event.Create();
    const std::string second = ShmPath(Thread::kEventNameFormat, event.number);
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(second));
}

namespace {

// A clock that repeats each reading once, so two events fall in one tick.
std::atomic<uint64_t> g_ticks{0};
constexpr Platform::ClockSource kRepeatingClock{
    [] { return g_ticks.fetch_add(1) / 2; },
    [] { return Platform::WallNanoseconds(); },
};

std::vector<std::string> g_openedNames;
sem_t* RecordingOpen(const char* name, int flags, mode_t mode, unsigned int value)
{
    g_openedNames.push_back(name);
    return sem_open(name, flags, mode, value);
}

}  // namespace

TEST(ThreadEvent, SameTickNamesAreRetriedWithAFreshNumber)
{
    Corvalde::Time::GetNanoseconds();  // calibrate before the fake clock
    // Start at an even reading of a number unlikely to be in use.
    g_ticks = (static_cast<uint64_t>(Platform::MonotonicNanoseconds() & 0x7fffffff) | 0x40000000) * 2;
    const Thread::SemaphoreOpen previous = Thread::SetSemaphoreOpenForTesting(RecordingOpen);
    g_openedNames.clear();
    Platform::SetClockForTesting(&kRepeatingClock);
    Thread::Event first;
    Thread::Event second;
    Platform::SetClockForTesting(nullptr);
    Thread::SetSemaphoreOpenForTesting(previous);

    ASSERT_EQ(g_openedNames.size(), 3u);
    EXPECT_EQ(g_openedNames[0], g_openedNames[1]);
    EXPECT_EQ(second.number, first.number + 1);
    EXPECT_TRUE(first.IsOpen());
    EXPECT_TRUE(second.IsOpen());
}

namespace {
sem_t* FailWithTooManyFiles(const char*, int, mode_t, unsigned int)
{
    errno = EMFILE;
    return SEM_FAILED;
}
sem_t* AlwaysExists(const char*, int, mode_t, unsigned int)
{
    errno = EEXIST;
    return SEM_FAILED;
}
}  // namespace

// The name-clash case also shows the retry loop is bounded: it ends.
TEST(ThreadEventDeathTest, CreationStopsWhenNoSemaphoreCanBeMade)
{
    EXPECT_DEATH(
        {
            Thread::SetSemaphoreOpenForTesting(FailWithTooManyFiles);
            Thread::Event event;
        },
        "Cannot create event semaphore: Too many open files");
    EXPECT_DEATH(
        {
            Thread::SetSemaphoreOpenForTesting(AlwaysExists);
            Thread::Event event;
        },
        "Cannot create event semaphore: File exists");
}
