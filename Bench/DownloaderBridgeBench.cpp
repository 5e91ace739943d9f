// The streaming bridge's notices as the streaming layer's threads call them:
// two threads each send a range request and a stored range per step, and
// the bridge's worker drains them into a session stand-in that counts. The
// baseline pushes the same records into a std::deque under a std::mutex,
// signals a condition variable, and one consumer thread pops and counts.
// Both time the whole run, until the last record was consumed.
// Target: the bridge at least 0.5 x the baseline's records per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "StreamingBridge.h"

namespace {

namespace DL = Corvalde::Downloader;

// Two producer threads generate identical records for both benchmarks, and one consumer takes them
// out and counts them in an atomic. In the first, the consumer is the bridge's worker, which calls
// the counting host; in the second, it is a thread that waits on a condition variable. An
// iteration includes starting the threads and ends after the whole count was reached, so a queue
// that accepts quickly but drains slowly gains nothing.
constexpr uint32_t kProducers = 2;
constexpr uint32_t kSteps = 50000;
// 2 producers x 50,000 steps x 2 notices per step = 200,000 records per iteration.
constexpr uint64_t kRecords = uint64_t(kProducers) * kSteps * 2;

// Takes the place of the real registration and drops the callbacks, because the producers below
// call the bridge's notice functions directly.
void NoRegistration(Corvalde::Streaming::DataNotice, Corvalde::Streaming::RangeRequestNotice,
                    Corvalde::Streaming::ActivityQuery)
{
}

class CountingHost final : public DL::StreamingBridgeHost {
public:
    bool IsStreamingStopRequested() const override { return false; }
    Corvalde::Thread::Mutex& GetStreamingLock() override { return lock_; }
    uint32_t GetStreamingState() const override { return 3; }
    uint32_t GetStreamingDownloadRate() const override { return 0; }
    void MergeStreamingPriorities() override {}
    void ServeStreamingRecord(const DL::StreamingBridgeRecord& record, int64_t& lastPiece) override
    {
        // Reads one field of the record, as the baseline's consumer does, so both sides touch the
        // data they take out.
        lastPiece = int64_t(record.offset);
        // The release pairs with the acquire load in WaitFor: a thread that sees the full count
        // also sees what the worker wrote before it.
        served.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> served{0};

private:
    Corvalde::Thread::Mutex lock_;
};

// Yields until the count is reached and has no time limit, so every record has to be served for it
// to return.
void WaitFor(const std::atomic<uint64_t>& count, uint64_t target)
{
    while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_BridgeNotices(benchmark::State& state)
{
    DL::ProcessStreamingBridge::SetRegistrarForTesting(&NoRegistration);
    DL::ProcessStreamingBridge& bridge = DL::ProcessStreamingBridge::Get();
    for (auto _ : state) {
        // A host per iteration starts the count at zero again.
        CountingHost host;
        if (!bridge.StartFor(host)) {
            state.SkipWithError("the bridge did not start");
            return;
        }
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < kProducers; ++p)
            producers.emplace_back([p] {
                // Invented values, 0x1000 and 0x1001, that tell the producers apart; no file is
                // opened for them.
                auto* handle = reinterpret_cast<Corvalde::File::Handle>(uintptr_t(0x1000 + p));
                for (uint32_t i = 0; i < kSteps; ++i) {
                    // Shifting by 14 multiplies by 16384, so the ranges follow each other without
                    // gaps: step 3 starts at 49152.
                    DL::ProcessStreamingBridge::OnRangeRequested(handle, uint64_t(i) << 14, 16384);
                    DL::ProcessStreamingBridge::OnRangeStreamed(handle, uint64_t(i) << 14, 16384);
                }
            });
        for (std::thread& t : producers) t.join();
        // The joins show only that the notices were sent. The count shows that the worker has
        // served them, and the bridge may be stopped, and the host destroyed, only after that.
        WaitFor(host.served, kRecords);
        bridge.StopFor(host);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
    DL::ProcessStreamingBridge::SetRegistrarForTesting(nullptr);
}
BENCHMARK(BM_BridgeNotices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DequeMutexConditionBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<DL::StreamingBridgeRecord> queue;
        std::atomic<uint64_t> served{0};
        std::thread consumer([&] {
            int64_t last = -1;
            // The consumer knows the total in advance and so needs no stop signal.
            for (uint64_t done = 0; done < kRecords; ++done) {
                std::unique_lock lock(mutex);
                // The condition is checked before sleeping, so a record pushed before the wait is
                // not missed and a spurious wakeup does no harm.
                ready.wait(lock, [&] { return !queue.empty(); });
                last = int64_t(queue.front().offset);
                queue.pop_front();
                lock.unlock();
                served.fetch_add(1, std::memory_order_release);
            }
            benchmark::DoNotOptimize(last);
        });
        std::vector<std::thread> producers;
        for (uint32_t p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                auto* handle = reinterpret_cast<Corvalde::File::Handle>(uintptr_t(0x1000 + p));
                for (uint32_t i = 0; i < kSteps; ++i)
                    for (uint32_t kind = 0; kind < 2; ++kind) {
                        {
                            std::lock_guard lock(mutex);
                            // Kinds 0 and 1 take the place of the two notices sent per step.
                            queue.push_back({kind, handle, uint64_t(i) << 14, 16384});
                        }
                        // Signalled after the lock is released, so the woken consumer need not
                        // wait for this thread.
                        ready.notify_one();
                    }
            });
        for (std::thread& t : producers) t.join();
        consumer.join();
        // The consumer has already been joined with its full count, so this returns at once.
        WaitFor(served, kRecords);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_DequeMutexConditionBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
