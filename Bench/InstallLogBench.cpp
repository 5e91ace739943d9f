// The HTML install log's appends from many threads, against a baseline
// measured in the same run; "ratio" is the baseline time over ours, so 1.0
// is as fast and the target is at least 0.5.
//
// 8 threads each append 125,000 lines of 80 bytes with AppendLine, against
// the same lines escaped beforehand and ended with CR LF, appended to one
// std::string under a std::mutex.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/HtmlInstallLog.h"
#include "Engine/StringUtilities.h"

namespace {

namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kLines = 125000;

std::vector<std::string> MakeLines()
{
    std::vector<std::string> lines;
    for (int i = 0; i < 64; ++i) {
        std::string line = "Installed file /games/Sample/Data/<" + std::to_string(i) + "> & \"quoted\" name.dat ";
        line.resize(80, 'x');
        lines.push_back(line);
    }
    return lines;
}

template <typename Body>
double Timed(Body body)
{
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_InstallLogAppend(benchmark::State& state)
{
    const std::vector<std::string> lines = MakeLines();
    std::vector<std::string> escaped;
    for (const std::string& line : lines) {
        Corvalde::STL::String text(line.c_str());
        Installer::EscapeXML(text);
        escaped.emplace_back(text.c_str());
        escaped.back() += "\r\n";
    }
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::string text;
        baseline += Timed([&](int) {
            for (int i = 0; i < kLines; ++i) {
                std::lock_guard lock(mutex);
                text += escaped[std::size_t(i) % escaped.size()];
            }
        });
        Installer::HtmlInstallLog log;
        ours += Timed([&](int) {
            for (int i = 0; i < kLines; ++i) log.AppendLine(lines[std::size_t(i) % lines.size()].c_str());
        });
        if (log.GetEntryText().size() != text.size()) state.SkipWithError("the log lost lines");
    }
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_InstallLogAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
