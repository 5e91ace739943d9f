// Log::Printf from 8 threads into one file, against fprintf under a
// std::mutex into a file of the same kind. Target: at least half the lines
// per second of the plain form.
//
// BM_LogLifetime: a log that starts its writer thread, writes one line and
// shuts down, as every short process does; against the same line written by
// fopen, fprintf and fclose. The shutdown must not wait out the writer's nap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "Corvalde/Sys/Log.h"

namespace {

// One scratch folder for the whole run, removed at exit. The name is never
// destroyed: static destructors run before an exit handler registered
// during the static's own construction.
const std::string& Folder()
{
    static const std::string* folder = [] {
        char tmpl[] = "/tmp/benchlog-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return new std::string("/tmp");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Folder(), ignored);
        });
        return new std::string(tmpl);
    }();
    return *folder;
}

void BM_LogPrintf(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        Corvalde::Log::SetChannelOption(0, Corvalde::Log::kDirectory, (Folder() + "/").c_str());
        Corvalde::Log::SetChannelOption(0, Corvalde::Log::kOpenMode, "w");
    }
    const int thread = state.thread_index();
    int n = 0;
    for (auto _ : state) Corvalde::Log::Printf(0, "log.txt", "t%d n%d some text of a usual length\n", thread, n++);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) Corvalde::Log::Flush(0);
}
BENCHMARK(BM_LogPrintf)->Threads(8)->UseRealTime();

std::mutex g_plainMutex;
FILE* g_plain = nullptr;

void BM_FprintfUnderMutex(benchmark::State& state)
{
    if (state.thread_index() == 0) g_plain = std::fopen((Folder() + "/plain.txt").c_str(), "w");
    const int thread = state.thread_index();
    int n = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_plainMutex);
        // The same work per line: a time-of-day prefix and the text.
        std::fprintf(g_plain, "%02d:%02d:%02d.%04d ", 1, 2, 3, n % 10000);
        std::fprintf(g_plain, "t%d n%d some text of a usual length\n", thread, n++);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::fclose(g_plain);
        g_plain = nullptr;
    }
}
BENCHMARK(BM_FprintfUnderMutex)->Threads(8)->UseRealTime();

void BM_LogLifetime(benchmark::State& state)
{
    const std::string folder = Folder() + "/";
    for (auto _ : state) {
        Corvalde::Log::LogState log(true);
        log.SetChannelOption(0, Corvalde::Log::kDirectory, folder.c_str());
        log.SetChannelOption(0, Corvalde::Log::kOpenMode, "w");
        log.Printf(0, "life.txt", "one line\n");
        log.Shutdown();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLifetime)->UseRealTime();

void BM_FopenWriteClose(benchmark::State& state)
{
    const std::string path = Folder() + "/life-plain.txt";
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) {
            state.SkipWithError("cannot write the scratch file");
            break;
        }
        std::fprintf(file, "%02d:%02d:%02d.%04d one line\n", 1, 2, 3, 4);
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FopenWriteClose)->UseRealTime();

}  // namespace
