/*
 * Checks that RunOnMainThread calls the function directly on the calling thread until a runner is
 * installed, and from then on only hands it over. Count records the run and its thread; Queue
 * keeps the call for the test to run later.
 */
#include "Platform/MainThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace Platform = Corvalde::Platform;

namespace {

int g_runs = 0;
void Count(void* argument)
{
    ++g_runs;
    *static_cast<std::thread::id*>(argument) = std::this_thread::get_id();
}

Platform::MainThreadFunction g_queued = nullptr;
void* g_queuedArgument = nullptr;
void Queue(Platform::MainThreadFunction f, void* a)
{
    g_queued = f;
    g_queuedArgument = a;
}

}  // namespace

TEST(PlatformMainThread, DirectCallUntilARunnerIsInstalled)
{
    std::thread::id ran;
    std::thread([&] { Platform::RunOnMainThread(Count, &ran); }).join();
    EXPECT_EQ(g_runs, 1);
    EXPECT_NE(ran, std::this_thread::get_id());

    EXPECT_EQ(Platform::SetMainThreadRunner(Queue), nullptr);
    // The thread finishes although nothing has run yet, so handing over does not wait for the
    // function.
    std::thread([&] { Platform::RunOnMainThread(Count, &ran); }).join();
    EXPECT_EQ(g_runs, 1);
    ASSERT_EQ(g_queued, &Count);
    g_queued(g_queuedArgument);  // the "main loop" runs it
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_EQ(Platform::SetMainThreadRunner(nullptr), &Queue);
}
