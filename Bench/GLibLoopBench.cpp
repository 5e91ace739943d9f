// The desktop front end's main loop against the loop without a toolkit:
// 1,000,000 empty functions posted from 4 threads into GLibMainLoop and
// drained on the main thread, against the same producers on PollMainLoop
// in the same run. "ratio" is PollMainLoop's time over ours; the target is
// at least 0.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "App/Gtk/GLibMainLoop.h"
#include "App/MainLoop.h"

namespace {

namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

constexpr int kPosts = 1000000;
constexpr int kProducers = 4;

double Drain(Installer::MainLoop& loop) {
    int finished = 0;
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < kPosts / kProducers; ++i) loop.Post([] {});
            // First in, first out: every post before this one has run.
            loop.Post([&] {
                if (++finished == kProducers) loop.Quit(0);
            });
        });
    loop.Run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread& producer : producers) producer.join();
    return seconds;
}

void BM_GLibLoopPost(benchmark::State& state) {
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        {
            Installer::PollMainLoop loop;
            baseline += Drain(loop);
        }
        {
            Installer::GLibMainLoop loop;
            ours += Drain(loop);
        }
    }
    state.counters["ratio"] = baseline / ours;
    state.counters["posts_per_s"] =
        benchmark::Counter(static_cast<double>(kPosts) * static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_GLibLoopPost)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
