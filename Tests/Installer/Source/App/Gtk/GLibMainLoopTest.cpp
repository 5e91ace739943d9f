/*
 * Exercises GLibMainLoop from its own thread and from workers: posted and invoked callbacks,
 * quitting, timers and descriptor watches. The thread that creates the loop acts as its main
 * thread and turns it with Run or RunNested, and callbacks run there. That is why the tests can
 * collect results in plain variables, with atomics where a condition is fed from several threads
 * or a worker is involved.
 */
#include "App/Gtk/GLibMainLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Corvalde::Installer {
namespace {

TEST(GLibMainLoop, PostsFromManyThreadsKeepEachThreadsOrderAndNeverRunInline) {
    GLibMainLoop loop;
    bool ranInline = true;
    loop.Post([&] { ranInline = false; });
    // Even a post from the main thread is queued, so the flag stays true until the loop turns.
    EXPECT_TRUE(ranInline);
    std::vector<std::vector<int>> seen(4);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 5000; ++i) loop.Post([&seen, p, i] { seen[p].push_back(i); });
            // Posted after the thread's 5000 values. As a thread's order is kept, a count of 4
            // means that the lists are complete.
            loop.Post([&] { ++finished; });
        });
    loop.RunNested([&] { return finished.load() == 4; });
    for (std::thread& producer : producers) producer.join();
    EXPECT_FALSE(ranInline);
    for (const auto& list : seen) {
        ASSERT_EQ(5000u, list.size());
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(i, list[i]);
    }
}

TEST(GLibMainLoop, InvokeRunsInlineOnTheMainThreadAndWaitsFromAWorker) {
    GLibMainLoop loop;
    bool inline_ = false;
    loop.Invoke([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    std::thread::id ranOn;
    std::thread worker([&] {
        EXPECT_FALSE(loop.IsMainThread());
        loop.Invoke([&] { ranOn = std::this_thread::get_id(); });
        // Invoke has returned by now, so ranOn is set before the loop is told to end. The 7
        // becomes the result of Run.
        loop.Quit(7);
    });
    EXPECT_EQ(7, loop.Run());
    worker.join();
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
}

TEST(GLibMainLoop, QuitBeforeRunStillEndsIt) {
    GLibMainLoop loop;
    bool ran = false;
    loop.Post([&] { ran = true; });
    loop.Quit(4);
    EXPECT_EQ(4, loop.Run());
    EXPECT_TRUE(ran);
}

TEST(GLibMainLoop, TimersFireInOrderAndCancelledOnesDoNot) {
    GLibMainLoop loop;
    std::vector<int> fired;
    // The delays are added out of order, 40, 10 and 25 ms, so firing as 1, 2, 3 proves ordering by
    // due time and not by insertion.
    loop.AddTimer(40, false, [&] { fired.push_back(3); });
    loop.AddTimer(10, false, [&] { fired.push_back(1); });
    const uint64_t cancelled = loop.AddTimer(15, false, [&] { fired.push_back(99); });
    loop.AddTimer(25, false, [&] { fired.push_back(2); });
    int ticks = 0;
    uint64_t repeating = 0;
    // A repeating timer that cancels itself from its own callback.
    repeating = loop.AddTimer(5, true, [&] {
        if (++ticks == 3) loop.CancelTimer(repeating);
    });
    EXPECT_NE(0u, repeating);
    loop.CancelTimer(cancelled);
    loop.RunNested([&] { return fired.size() == 3; });
    EXPECT_EQ((std::vector<int>{1, 2, 3}), fired);
    // The third tick is due near 15 ms and the loop runs until the 40 ms timer, which leaves time
    // for a fourth if the cancel had failed.
    EXPECT_EQ(3, ticks);
    // Cancelling a timer that fired its only time, or twice, is harmless.
    loop.CancelTimer(cancelled);
    loop.CancelTimer(repeating);
}

TEST(GLibMainLoop, TimersAddedAndCancelledFromAWorker) {
    GLibMainLoop loop;
    std::atomic<bool> fired{false};
    std::thread worker([&] {
        const uint64_t gone = loop.AddTimer(10, false, [] { ADD_FAILURE() << "a cancelled timer fired"; });
        loop.CancelTimer(gone);
        // Due 10 ms after the cancelled timer, so that one would have had its chance to fire
        // before the loop ends.
        loop.AddTimer(20, false, [&] { fired = true; });
    });
    worker.join();
    loop.RunNested([&] { return fired.load(); });
    EXPECT_TRUE(fired);
}

TEST(GLibMainLoop, WatchesSeeDataAndTheEndOfAPipe) {
    GLibMainLoop loop;
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    std::string read_;
    bool ended = false;
    uint64_t watch = 0;
    watch = loop.WatchFd(pipeFds[0], [&] {
        char buffer[16];
        const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0) read_.append(buffer, static_cast<std::size_t>(count));
        else {
            ended = true;
            loop.UnwatchFd(watch);
        }
    });
    ASSERT_EQ(3, write(pipeFds[1], "abc", 3));
    // With the write end closed, read returns the three bytes first and then 0, which the callback
    // takes as the end.
    close(pipeFds[1]);
    loop.RunNested([&] { return ended; });
    EXPECT_EQ("abc", read_);
    close(pipeFds[0]);
}

}  // namespace
}  // namespace Corvalde::Installer
