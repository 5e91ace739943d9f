/*
 * Exercises an event built on a named semaphore, in which repeated signals collapse into one
 * pending state. The tests watch it from outside: a zero-timeout wait takes the pending signal if
 * there is one, and the event's number is formatted back into a path under /dev/shm to see whether
 * its name exists. Replaceable hooks for the clock and for opening semaphores let later tests
 * force equal times, name clashes and hard failures. A hook must not outlast its test, so each is
 * undone by a scope, put back by hand or set only in a death test's child.
 */
#include "Corvalde/Sys/Event.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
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

// On Linux, glibc keeps a named semaphore as a file with the prefix "sem." in /dev/shm. With
// "com.corvalde.test-%08x" and number 0x1a the result is /dev/shm/sem.com.corvalde.test-0000001a.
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
    // The first wait used up the one pending state. The nonzero timeout also covers the path that
    // really waits.
    EXPECT_EQ(event.WaitTimeout(20), nullptr);
}

// Either order of the two threads works: a signal sent before the partner reaches Wait stays
// pending until it gets there. The reply proves that Wait returned.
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

// In each round 8 threads send 100000 signals each, and these 800000 must leave exactly one
// pending.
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
                // The latch lets the threads go together, so that their signals overlap instead of
                // running one thread after another.
                start.arrive_and_wait();
                for (int i = 0; i < kSignals; ++i) event.Signal();
            });
        // All signallers must be finished before the checks; a signal arriving after the first
        // wait would rightly satisfy the second.
        for (auto& t : signallers) t.join();
        ASSERT_EQ(event.WaitTimeout(0), &event) << "round " << round;
        ASSERT_EQ(event.WaitTimeout(50), nullptr) << "round " << round;
    }
}

TEST(ThreadEvent, NameExistsWhileOpenAndIsRemovedOnDestroy)
{
    // Declared outside the block because the name is checked once more after the event's
    // destructor has run.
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
        // Must return at once; if it blocked on the destroyed event, the test would hang here.
        event.Wait();

        // The same object is opened again under another format, so the path is rebuilt from the
        // number it has now.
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
    // Creating over an open event gives it a new number, and the old name must go, or it would
    // stay in /dev/shm with no event to unlink it.
    event.Create();
    const std::string second = ShmPath(Thread::kEventNameFormat, event.number);
    EXPECT_FALSE(Exists(first));
    EXPECT_TRUE(Exists(second));
}

namespace {

// A clock that never moves, as a test's fake clock.
constexpr Platform::ClockSource kStoppedClock{
    [] { return uint64_t(5000000000); },
    [] { return Platform::WallNanoseconds(); },
};

// While one lives, the first function of the clock source gives 5000000000 on each read, while the
// wall clock still runs. The destructor also runs when an ASSERT returns early from the test.
class StoppedClock {
public:
    StoppedClock()
    {
        Corvalde::Time::GetNanoseconds();  // calibrate before the fake clock
        Platform::SetClockForTesting(&kStoppedClock);
    }
    ~StoppedClock() { Platform::SetClockForTesting(nullptr); }
};

// The names asked for, in order, and the number of clashes still to be faked. They are globals
// because the hook is a plain function.
std::vector<std::string> g_openedNames;
int g_existsLeft = 0;
// Stands in for sem_open. The name is logged before the outcome is chosen, so the length of the
// log is the number of attempts, failed ones included.
sem_t* OpenClashingFirst(const char* name, int flags, mode_t mode, unsigned int value)
{
    g_openedNames.push_back(name);
    if (g_existsLeft > 0) {
        --g_existsLeft;
        errno = EEXIST;
        return SEM_FAILED;
    }
    return sem_open(name, flags, mode, value);
}

}  // namespace

TEST(ThreadEvent, NamesStayApartWhileTheClockStands)
{
    StoppedClock clock;
    Thread::Event first;
    Thread::Event second;
    EXPECT_NE(first.number, second.number);
    EXPECT_TRUE(Exists(ShmPath(Thread::kEventNameFormat, first.number)));
    EXPECT_TRUE(Exists(ShmPath(Thread::kEventNameFormat, second.number)));

    // A name that exists already is retried with another one.
    const Thread::SemaphoreOpen previous = Thread::SetSemaphoreOpenForTesting(OpenClashingFirst);
    g_openedNames.clear();
    // One faked clash: the first attempt gets EEXIST and the second reaches sem_open, which makes
    // the two log entries expected below.
    g_existsLeft = 1;
    Thread::Event third;
    // Put back before the assertions, since a failing ASSERT would leave the test with the hook
    // still set.
    Thread::SetSemaphoreOpenForTesting(previous);
    ASSERT_EQ(g_openedNames.size(), 2u);
    EXPECT_NE(g_openedNames[0], g_openedNames[1]);
    EXPECT_TRUE(third.IsOpen());
    EXPECT_TRUE(Exists(ShmPath(Thread::kEventNameFormat, third.number)));
}

// Two processes on the same stopped clock, each with an event open.
TEST(ThreadEvent, ProcessesOnOneStoppedClockGetTheirOwnNames)
{
    // Stopped before the fork, so the child inherits the same standing time.
    StoppedClock clock;
    // The child sends its number through toParent. Nothing is written to toChild: closing its
    // write end is the message.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds its event until the parent has made its own.
        close(toChild[1]);
        int code = 2;
        {
            Thread::Event event;
            const uint32_t number = event.number;
            char done = 0;
            // The read blocks until the parent closes its write end and then returns 0, which
            // counts as success. This works only because the child closed its own copy of that end
            // first.
            if (write(toParent[1], &number, sizeof number) == sizeof number && read(toChild[0], &done, 1) >= 0)
                code = 0;
        }
        // The inner block has already destroyed the event and removed its name. _exit then skips
        // the exit handlers and buffered output copied from the parent.
        _exit(code);
    }
    uint32_t childNumber = 0;
    // Also a wait: once the number arrives, the child's event is known to be open.
    ASSERT_EQ(read(toParent[0], &childNumber, sizeof childNumber), static_cast<ssize_t>(sizeof childNumber));
    {
        Thread::Event event;
        EXPECT_TRUE(event.IsOpen());
        EXPECT_NE(event.number, childNumber);
    }
    close(toChild[1]);
    int status = 0;
    // The child must have ended before the last check, because its name disappears only when it
    // destroys its event.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(toParent[0]);
    close(toParent[1]);
    close(toChild[0]);
    EXPECT_FALSE(Exists(ShmPath(Thread::kEventNameFormat, childNumber)));
}

namespace {
// A failure other than a name clash, which another name could not cure.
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
    // The statement runs in a child process, so the hook set there never reaches this one. The
    // pattern is matched against the child's error output.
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
