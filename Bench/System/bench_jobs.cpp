// The job controller against plain std::thread baselines, in the same run:
//
// 1. Real work: 64 KiB SHA-1 jobs on one pool of (processors - 2, at least 1)
//    threads, the owner looping on Update, against as many std::thread
//    workers taking blocks from an atomic index. Compare bytes_per_second
//    (target: the controller reaches at least 0.8 of the baseline).
// 2. Overhead: 100,000 three-job chains of trivial work on pools of 1, 2 and
//    1 threads, against a three-stage std::thread pipeline with mutex and
//    condition-variable queues. Compare items_per_second, one item per job
//    (target: at least 0.25 of the baseline).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/JobController.h"

namespace {

using namespace Corvalde;
using Jobs::Job;
using Jobs::JobController;
using Jobs::JobData;
using Jobs::JobGraph;
using Jobs::MakeType;
using Jobs::RefPtr;

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kBlocks = 2048;  // 128 MiB: thread start-up of the baseline stays small
constexpr int kChains = 100000;

// 8 processors give 6 threads and 4 give 2. With 3 or fewer the result is 1, as it is when sysconf
// fails and returns -1.
unsigned HashThreads()
{
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 3 ? static_cast<unsigned>(processors - 2) : 1;
}

const std::vector<uint8_t>& Blocks()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kBlockSize * kBlocks);
        // The xorshift state must not start at zero, or every byte would be zero.
        uint32_t x = 2463534242u;
        for (uint8_t& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return bytes;
    }();
    return data;
}

// Hashes one block into one digest slot. Both pointers are borrowed, so the buffers must outlive
// the job. Each job has a slot of its own, so the jobs write without a lock.
class HashJob : public Job {
public:
    HashJob(const uint8_t* block, uint8_t* digest) : Job(0), block(block), digest(digest) {}
    bool Execute() override
    {
        Hash::SHA1::Compute(digest, block, kBlockSize);
        return true;
    }
    uint32_t GetType() override { return MakeType("dcmp"); }

private:
    const uint8_t* block;
    uint8_t* digest;
};

void BM_Sha1Jobs_Controller(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Blocks();
    // Declared before the controller and therefore destroyed after it, so the slots exist for as
    // long as the controller does.
    std::vector<uint8_t> digests(kBlocks * Hash::SHA1::kDigestSize);
    JobController controller;
    controller.AddWorkerPool(HashThreads());
    for (auto _ : state) {
        // Queues all 2,048 blocks, then calls Update until it returns false, which ends the pass.
        // The yield between calls lets pool threads run when processors are scarce.
        for (std::size_t i = 0; i < kBlocks; ++i)
            controller.Enqueue(new HashJob(data.data() + i * kBlockSize, &digests[i * Hash::SHA1::kDigestSize]));
        while (controller.Update()) sched_yield();
    }
    benchmark::DoNotOptimize(digests.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlocks * kBlockSize));
    state.counters["threads"] = HashThreads();
}
BENCHMARK(BM_Sha1Jobs_Controller)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1Jobs_PlainThreads(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Blocks();
    std::vector<uint8_t> digests(kBlocks * Hash::SHA1::kDigestSize);
    const unsigned threads = HashThreads();
    for (auto _ : state) {
        // New for each pass, so the block numbers start at 0 again. The threads are new as well,
        // and their start-up is part of the measured time.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                // The atomic increment gives each block to exactly one worker. A worker stops at
                // its first index past the end, so with 6 threads the counter finishes at 2,054.
                for (std::size_t i = next++; i < kBlocks; i = next++)
                    Hash::SHA1::Compute(&digests[i * Hash::SHA1::kDigestSize], data.data() + i * kBlockSize,
                                        kBlockSize);
            });
        // The workers hold references to next, so they must be joined before it goes out of scope.
        for (auto& w : workers) w.join();
    }
    benchmark::DoNotOptimize(digests.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlocks * kBlockSize));
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Sha1Jobs_PlainThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Trivial work: the output is the input's value plus one.
class Number : public JobData {
public:
    explicit Number(int64_t v) : value(v) {}
    int64_t value;
};

// One stage of a chain. Without a sink it passes its result on as a new Number; with one it adds
// the result there and sets no output.
class StepJob : public Job {
public:
    StepJob(uint32_t type, int32_t inputs, std::atomic<int64_t>* sink) : Job(inputs), type(type), sink(sink) {}
    bool Execute() override
    {
        // A missing input counts as 0, so a chain produces 1, then 2, and adds 3 to the sink. The
        // cast relies on every connected producer being a StepJob, whose output is a Number.
        auto* in = static_cast<Number*>(GetInput(0));
        const int64_t value = (in != nullptr ? in->value : 0) + 1;
        if (sink != nullptr)
            sink->fetch_add(value, std::memory_order_relaxed);
        else
            SetOutput(new Number(value));
        return true;
    }
    uint32_t GetType() override { return type; }

private:
    uint32_t type;
    std::atomic<int64_t>* sink;
};

void BM_Chains_Controller(benchmark::State& state)
{
    const uint32_t read = MakeType("read"), work = MakeType("dcmp"), write = MakeType("writ");
    JobController controller;
    // The pools are added in the order of the numbers that AssignJobType uses below, so the middle
    // stage gets the pool with two threads. Reordering these calls would change which stage has
    // them.
    controller.AddWorkerPool(1);
    controller.AddWorkerPool(2);
    controller.AddWorkerPool(1);
    controller.AssignJobType(read, 0);
    controller.AssignJobType(work, 1);
    controller.AssignJobType(write, 2);
    std::atomic<int64_t> sink{0};
    for (auto _ : state) {
        for (int i = 0; i < kChains; ++i) {
            JobGraph graph;
            graph.AddJob(new StepJob(read, 0, nullptr));
            graph.AddJob(new StepJob(work, 1, nullptr));
            graph.AddJob(new StepJob(write, 1, &sink));
            // Jobs are numbered in the order they were added. Each connection feeds input 0 of the
            // next job, the one Execute reads.
            graph.AddConnection(0, 1, 0);
            graph.AddConnection(1, 2, 0);
            controller.Submit(graph);
        }
        // Unlike the hashing benchmark, this loop calls Update again without yielding.
        while (controller.Update()) {
        }
    }
    // The sink is not reset between passes. Each finished chain adds 3, so two passes must give
    // 600,000, and a lost chain leaves the sum short.
    if (sink.load() != 3 * static_cast<int64_t>(kChains) * static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a chain did not finish");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3 * kChains);
}
BENCHMARK(BM_Chains_Controller)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unbounded first-in, first-out queue: Push does not wait for room, while Pop blocks until
// there is an item.
template <class T>
class BlockingQueue {
public:
    void Push(T value)
    {
        {
            // The inner scope releases the lock before notify_one, so the woken thread does not
            // run straight into a held mutex.
            std::lock_guard<std::mutex> lock(mutex);
            items.push_back(value);
        }
        ready.notify_one();
    }
    T Pop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups and items pushed before the wait began.
        ready.wait(lock, [this] { return !items.empty(); });
        T value = items.front();
        items.pop_front();
        return value;
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
};

// The same sum without the controller: the reader pushes 1, a worker makes it 2 and the writer
// adds 3 to the sink.
void BM_Chains_PlainPipeline(benchmark::State& state)
{
    int64_t total = 0;
    for (auto _ : state) {
        BlockingQueue<int64_t> first, second;
        std::atomic<int64_t> sink{0};
        std::thread reader([&] {
            for (int i = 0; i < kChains; ++i) first.Push(1);
            // One end marker for each worker, since a worker stops at the first one it takes. They
            // follow all the values, and -1 cannot be mistaken for a value because those are
            // positive.
            for (int w = 0; w < 2; ++w) first.Push(-1);
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < 2; ++w)
            workers.emplace_back([&] {
                for (int64_t v = first.Pop(); v >= 0; v = first.Pop()) second.Push(v + 1);
                second.Push(-1);
            });
        std::thread writer([&] {
            // One worker's marker can arrive while the other is still passing values on, so the
            // writer stops only after both. Each worker pushes its marker last, so nothing can
            // follow the second.
            int ended = 0;
            while (ended < 2) {
                const int64_t v = second.Pop();
                if (v < 0)
                    ++ended;
                else
                    sink.fetch_add(v + 1, std::memory_order_relaxed);
            }
        });
        // All threads must end before the sink is read and before the queues they reference are
        // destroyed.
        reader.join();
        for (auto& w : workers) w.join();
        writer.join();
        total += sink.load();
    }
    if (total != 3 * static_cast<int64_t>(kChains) * static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a chain did not finish");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3 * kChains);
}
BENCHMARK(BM_Chains_PlainPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
