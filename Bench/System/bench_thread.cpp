// Event hand-over and thread start against the standard library's forms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"

namespace Thread = Corvalde::Thread;

namespace {

// Shared by the benchmark thread and Ponger. It lives on the stack of BM_EventPingPong, so the
// partner has to be joined before that function returns.
struct PingPong {
    Thread::Event ping;
    Thread::Event pong;
    std::atomic<bool> stop{false};
};

uint32_t Ponger(void* parameter)
{
    auto* p = static_cast<PingPong*>(parameter);
    for (;;) {
        p->ping.Wait();
        // The flag is looked at only after a ping, so a stop request takes effect only when
        // another Signal follows it.
        if (p->stop.load(std::memory_order_acquire)) return 0;
        p->pong.Signal();
    }
}

uint32_t Empty(void*)
{
    return 0;
}

}  // namespace

// One round trip: Signal ping, the partner waits and signals pong.
static void BM_EventPingPong(benchmark::State& state)
{
    PingPong p;
    Thread::ThreadRecord* partner = nullptr;
    if (!Thread::Create(Ponger, &p, &partner, "bench ponger", 0, 0)) {
        state.SkipWithError("thread not started");
        return;
    }
    for (auto _ : state) {
        p.ping.Signal();
        p.pong.Wait();
    }
    // Store first, then signal: in the other order the partner could wake, still read false,
    // answer with pong and wait for good, and Join would hang.
    p.stop.store(true, std::memory_order_release);
    p.ping.Signal();
    Thread::Join(partner);
    Thread::Release(partner);
    state.SetItemsProcessed(state.iterations());
}
// Wall time is the measure, because each side spends much of a round trip blocked and CPU time
// would leave that out.
BENCHMARK(BM_EventPingPong)->UseRealTime();

// The same round trip on std::mutex and std::condition_variable.
static void BM_ConditionVariablePingPong(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable wake;
    int turn = 0;  // 0 idle, 1 ping pending, 2 pong pending, -1 stop
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The predicate filters out spurious wakes and this thread's own notify_all. While it
            // waits the mutex is free, which is what lets the other side change turn.
            wake.wait(lock, [&] { return turn == 1 || turn == -1; });
            if (turn == -1) return;
            turn = 2;
            wake.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        turn = 1;
        wake.notify_all();
        wake.wait(lock, [&] { return turn == 2; });
        turn = 0;
    }
    {
        // Changing turn under the mutex keeps the stop from falling between the partner's test of
        // the predicate and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex);
        turn = -1;
    }
    wake.notify_all();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

// The thread body is empty, so the time is that of starting, joining and releasing alone.
static void BM_ThreadCreateJoin(benchmark::State& state)
{
    for (auto _ : state) {
        Thread::ThreadRecord* record = nullptr;
        if (!Thread::Create(Empty, nullptr, &record, nullptr, 0, 0)) {
            state.SkipWithError("thread not started");
            return;
        }
        Thread::Join(record);
        Thread::Release(record);
    }
}
BENCHMARK(BM_ThreadCreateJoin)->UseRealTime();

static void BM_StdThreadCreateJoin(benchmark::State& state)
{
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_StdThreadCreateJoin)->UseRealTime();
