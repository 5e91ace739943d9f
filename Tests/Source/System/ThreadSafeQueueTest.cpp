/*
 * Checks a first-in, first-out queue with plain values, with counted job references and with raw
 * job pointers, then under several producers. The reference tests compare each job's count and the
 * number of living jobs before and after an operation, which shows who owns a job at that point.
 * Jobs are never executed here.
 */
#include "Corvalde/Sys/ThreadSafeQueue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "TestJobs.h"

namespace {

using Corvalde::Util::ThreadSafeQueue;
using TestJobs::Job;
using TestJobs::RefPtr;
using TestJobs::TestJob;

TEST(ThreadSafeQueue, KeepsOrderAndTryPopOnEmptyLeavesOutAlone)
{
    ThreadSafeQueue<int> queue;
    int out = 42;
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, 42);
    EXPECT_FALSE(queue.Pop());
    EXPECT_EQ(queue.Front(), nullptr);

    for (int i = 1; i <= 3; ++i) queue.Push(i);
    ASSERT_NE(queue.Front(), nullptr);
    // Front only looks. Pop then drops 1, TryPop yields 2, and 3 is the one element left.
    EXPECT_EQ(*queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
    EXPECT_EQ(queue.Size(), 1u);
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
}

TEST(ThreadSafeQueue, RefPtrElementsHoldReferences)
{
    TestJobs::Log log;
    auto* a = new TestJob(log, 1, 0, 0);
    auto* b = new TestJob(log, 2, 0, 0);
    RefPtr<Job> keepA(a);
    {
        // Through the base pointer: the deleting destructor is virtual.
        auto* queue = new ThreadSafeQueue<RefPtr<Job>>();
        queue->Push(a);
        queue->Push(b);
        // Pushed twice, b has a count of 2 held by the queue alone, so it lives only as long as
        // the queue.
        queue->Push(b);
        EXPECT_EQ(a->GetReferenceCount(), 2);
        EXPECT_EQ(b->GetReferenceCount(), 2);

        // TryPop takes the reference for out, and out's old job is dropped.
        RefPtr<Job> out(new TestJob(log, 3, 0, 0));
        EXPECT_TRUE(queue->TryPop(out));
        EXPECT_EQ(out.Get(), a);
        // Before the call keepA and the queue held a; now keepA and out do. Job 3 lost its only
        // reference, which leaves a and b alive.
        EXPECT_EQ(a->GetReferenceCount(), 2);
        EXPECT_EQ(TestJobs::g_jobsAlive, 2);
        delete queue;
    }
    // Destroying the queue released each of b's two references once.
    EXPECT_EQ(TestJobs::g_jobsAlive, 1);
    EXPECT_EQ(a->GetReferenceCount(), 1);
}

TEST(ThreadSafeQueue, ClearReleasesRefPtrElements)
{
    TestJobs::Log log;
    ThreadSafeQueue<RefPtr<Job>> queue;
    // The temporary gives up its reference at the end of the statement, so the queue is the only
    // owner and Clear destroys the jobs.
    for (int i = 0; i < 3; ++i) queue.Push(RefPtr<Job>(new TestJob(log, i, 0, 0)));
    EXPECT_EQ(TestJobs::g_jobsAlive, 3);
    queue.Clear();
    EXPECT_EQ(TestJobs::g_jobsAlive, 0);
}

TEST(ThreadSafeQueue, PlainPointerElementsCountNoReferences)
{
    TestJobs::Log log;
    RefPtr<Job> job(new TestJob(log, 1, 0, 0));
    {
        ThreadSafeQueue<Job*> queue;
        // A raw pointer does not keep the job alive, so the job has to outlive the queue.
        queue.Push(job.Get());
        EXPECT_EQ(job->GetReferenceCount(), 1);
    }
    EXPECT_EQ(job->GetReferenceCount(), 1);
}

TEST(ThreadSafeQueue, ProducersAndConsumerHandOverEveryElementOnce)
{
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    ThreadSafeQueue<int> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&queue, p] {
            // Each producer has its own range, so value / kEach names it: 45000 / 20000 is
            // producer 2.
            for (int i = 0; i < kEach; ++i) queue.Push(p * kEach + i);
        });
    std::set<int> seen;
    int last[kProducers];
    std::fill(std::begin(last), std::end(last), -1);
    // Ends after 80000 different values. A repeated one fails the insert check below.
    while (seen.size() < static_cast<std::size_t>(kProducers * kEach)) {
        int value = 0;
        if (!queue.TryPop(value)) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_TRUE(seen.insert(value).second);
        // Each producer's elements come out in the order it pushed them.
        EXPECT_GT(value, last[value / kEach]);
        last[value / kEach] = value;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
