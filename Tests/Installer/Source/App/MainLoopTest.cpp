/*
 * Drives PollMainLoop from the thread that builds it, which counts as the main thread, and from
 * workers. That thread sits either in Run, until a callback or a worker calls Quit with the value
 * Run returns, or in RunNested until a predicate holds. Worker lambdas capture locals by
 * reference, so each worker is joined before those locals die.
 */
#include "App/MainLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Corvalde::Installer {
namespace {

TEST(AppMainLoop, InvokeRunsInlineOnTheMainThread)
{
    PollMainLoop loop;
    EXPECT_TRUE(loop.IsMainThread());
    bool ran = false;
    loop.Invoke([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(AppMainLoop, InvokeFromAWorkerWaitsForTheMainThread)
{
    PollMainLoop loop;
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(loop.IsMainThread());
        loop.Invoke([&] { ranOn = std::this_thread::get_id(); });
        // Invoke has returned by now, so ranOn is written before Run can end with 3.
        loop.Quit(3);
    });
    EXPECT_EQ(3, loop.Run());
    worker.join();
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

TEST(AppMainLoop, PostedWorkRunsInOrderAndRunNestedServesIt)
{
    PollMainLoop loop;
    std::vector<int> order;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) loop.Post([&order, i] { order.push_back(i); });
        // Posted last by the same thread, so once done is true all 1000 pushes have run.
        loop.Post([&] { done.store(true); });
    });
    loop.RunNested([&] { return done.load(); });
    worker.join();
    ASSERT_EQ(1000u, order.size());
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(i, order[i]);
}

TEST(AppMainLoop, TimersFireInOrderAndCancelledOnesDoNot)
{
    PollMainLoop loop;
    std::vector<int> fired;
    // Added as 30, 10, 15, 20 but due as 10, 20, 30: order follows the delay, not the call.
    loop.AddTimer(30, false, [&] { fired.push_back(3); });
    loop.AddTimer(10, false, [&] { fired.push_back(1); });
    const uint64_t cancelled = loop.AddTimer(15, false, [&] { fired.push_back(99); });
    loop.AddTimer(20, false, [&] { fired.push_back(2); });
    int ticks = 0;
    const uint64_t repeating = loop.AddTimer(5, true, [&] { ++ticks; });
    loop.CancelTimer(cancelled);
    // This longest delay ends Run, after the 30 ms timer has had its turn.
    loop.AddTimer(40, false, [&] { loop.Quit(0); });
    EXPECT_EQ(0, loop.Run());
    loop.CancelTimer(repeating);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), fired);
    // Forty milliseconds leave room for about eight ticks; asking for two tolerates a slow
    // machine.
    EXPECT_GE(ticks, 2);
}

TEST(AppMainLoop, QuitFromAWorkerEndsRun)
{
    PollMainLoop loop;
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.Quit(5);
    });
    EXPECT_EQ(5, loop.Run());
    worker.join();
}

TEST(AppMainLoop, WatchedDescriptorIsServedWhenReadable)
{
    PollMainLoop loop;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    char got = 0;
    const uint64_t id = loop.WatchFd(fds[0], [&] {
        ASSERT_EQ(1, read(fds[0], &got, 1));
        loop.Quit(0);
    });
    std::thread worker([&] { ASSERT_EQ(1, write(fds[1], "k", 1)); });
    loop.Run();
    worker.join();
    loop.UnwatchFd(id);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ('k', got);
}

}  // namespace
}  // namespace Corvalde::Installer
