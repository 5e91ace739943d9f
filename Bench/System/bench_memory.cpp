// The core allocator against the C library it forwards to.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Corvalde/Sys/Memory.h"

static void BM_CoreAllocateFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = Corvalde::Memory::Allocate(size, 0, __FILE__, __LINE__, nullptr);
        benchmark::DoNotOptimize(p);
        Corvalde::Memory::Free(p);
    }
}
// Each Arg reaches the function as state.range(0), a size in bytes. BM_MallocFree is given the
// same two sizes, so the results pair up.
BENCHMARK(BM_CoreAllocateFree)->Arg(64)->Arg(4096);

static void BM_MallocFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        // The compiler knows malloc and free and may remove an unused pair; handing the pointer
        // over here keeps both calls.
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096);
