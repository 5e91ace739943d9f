// The bridge's progress path against the main loop's own post: 1,000,000
// rising PostProgressValue calls from an install thread into the model with
// a front end that draws nothing, and the same into a pseudo-terminal in
// screen mode, whose redraws are coalesced. Counters: posts per second and
// the bytes the terminal received.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "App/AppBridge.h"
#include "App/Terminal/TerminalFrontEnd.h"
#include "SkinHandling/SkinResMng.h"

namespace {

using namespace Corvalde::Installer;

// Three benchmarks push one million items from a worker thread while the benchmark's own thread
// runs a nested loop until a condition shows that the last item arrived. The first posts empty
// functions and gives the cost of the loop alone; the other two send progress values through the
// bridge into a model, without and with a terminal behind it. In each, the worker is joined before
// the objects it refers to are destroyed.
constexpr int kPosts = 1000000;

void OpenSkin() {
    auto& skin = Corvalde::Skin::SkinResMng::Instance();
    // The skin instance is shared by the whole process, so the second bridge benchmark finds it
    // open and returns here.
    if (skin.IsOpen()) return;
    skin.SetArchiveName("SkinUpdater.qpk");
    skin.Open(BRIDGE_BENCH_BUNDLE "/Contents/Resources");
}

void BM_LoopPostBaseline(benchmark::State& state) {
    for (auto _ : state) {
        NullFrontEnd frontEnd;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            for (int i = 0; i < kPosts; ++i) frontEnd.Loop().Post([] {});
            // Posted after the million empty functions, so the flag is set once the loop has
            // worked through them.
            frontEnd.Loop().Post([&done] { done = true; });
        });
        frontEnd.Loop().RunNested([&done] { return done.load(); });
        worker.join();
    }
    state.counters["posts/s"] = benchmark::Counter(double(kPosts) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopPostBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void PostRising(AppBridge& bridge) {
    // Counting from 1 makes the last value 1000000 / 1000000 = 1.0 exactly, which the callers wait
    // for. Counting from 0 would end at 0.999999 and their nested loops would not finish.
    for (int i = 1; i <= kPosts; ++i) bridge.PostProgressValue(static_cast<float>(i) / kPosts, 0, nullptr);
}

void BM_BridgeProgress(benchmark::State& state) {
    OpenSkin();
    for (auto _ : state) {
        NullFrontEnd frontEnd;
        Ui::UiModel model(frontEnd);
        AppBridge bridge(model, frontEnd);
        bridge.ShowProgressSheet("");
        std::thread worker([&] { PostRising(bridge); });
        frontEnd.Loop().RunNested([&model] { return model.Progress().bar.pos >= 1.0; });
        worker.join();
    }
    state.counters["posts/s"] = benchmark::Counter(double(kPosts) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeProgress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeProgressScreen(benchmark::State& state) {
    OpenSkin();
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> reading{true};
    // Something has to drain the master side, or the terminal's buffer would fill up and block
    // writes to the slave.
    std::thread reader([&] {
        char buffer[65536];
        while (reading) {
            ssize_t count = ::read(master, buffer, sizeof buffer);
            if (count <= 0) break;
            received += static_cast<uint64_t>(count);
        }
    });
    uint64_t perRun = 0;
    for (auto _ : state) {
        uint64_t before = received.load();
        TerminalFrontEnd frontEnd(-1, slave, TerminalFrontEnd::Mode::Screen);
        Ui::UiModel model(frontEnd);
        // The front end is built before the model, which needs it, so the model is handed over
        // afterwards.
        frontEnd.Attach(model);
        AppBridge bridge(model, frontEnd);
        bridge.ShowProgressSheet("");
        std::thread worker([&] { PostRising(bridge); });
        frontEnd.Loop().RunNested([&model] { return model.Progress().bar.pos >= 1.0; });
        worker.join();
        // Overwritten in each iteration, so tty_bytes reports the last run and not a sum.
        perRun = received.load() - before;
    }
    // Clearing the flag does not wake a reader blocked in read; closing the slave makes that read
    // fail, which ends the thread so that it can be joined.
    reading = false;
    ::close(slave);
    ::close(master);
    reader.join();
    state.counters["posts/s"] = benchmark::Counter(double(kPosts) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tty_bytes"] = static_cast<double>(perRun);
}
BENCHMARK(BM_BridgeProgressScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
