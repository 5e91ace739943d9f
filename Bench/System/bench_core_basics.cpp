// The core formatter and clocks against the C library calls they wrap.
// Targets: Format at least 0.8 x snprintf; GetMilliseconds and GetTimestamp
// at least 0.8 x a raw clock_gettime(CLOCK_MONOTONIC).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Time.h"

namespace {

// A log-style line: three ints and a string, no "%I64".
#define LOG_LINE "%02d:%02d [%d] opened archive %s"

void BM_Format(benchmark::State& state)
{
    char out[256];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Corvalde::String::Format(out, sizeof out, LOG_LINE, 3, i & 63, i, "Data/base.qpk"));
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_Format);

void BM_Snprintf(benchmark::State& state)
{
    char out[256];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(out, sizeof out, LOG_LINE, 3, i & 63, i, "Data/base.qpk"));
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_Snprintf);

void BM_GetMilliseconds(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Corvalde::Time::GetMilliseconds());
}
BENCHMARK(BM_GetMilliseconds);

void BM_GetTimestamp(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Corvalde::Time::GetTimestamp());
}
BENCHMARK(BM_GetTimestamp);

void BM_ClockGettimeMonotonic(benchmark::State& state)
{
    timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
