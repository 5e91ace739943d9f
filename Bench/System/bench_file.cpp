// The file stack against the raw system calls it wraps, in the same run:
// 4 KiB reads at random offsets of a cached 64 MiB file, and path-type
// queries of existing paths written in their exact case. The fault layer's
// run comes last, since once installed it stays on the stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Support/FaultLayer.h"

namespace {

namespace File = Corvalde::File;

// 64 MiB holds 16,384 blocks of kReadSize. It is also a whole multiple of the 1 MiB chunk written
// below, so the fill loop ends exactly on this size.
constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kReadSize = 4096;

struct Fixture {
    std::string folder;
    std::string file;
    std::vector<std::string> paths;
    std::vector<int64_t> offsets;

    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalde-bench-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs the writable buffer of a named string.
        folder = mkdtemp(pattern.data());
        file = folder + "/Data.bin";
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        std::vector<char> chunk(1 << 20, 'x');
        for (std::size_t done = 0; done < kFileSize; done += chunk.size())
            if (write(fd, chunk.data(), chunk.size()) < 0) break;
        close(fd);
        std::filesystem::create_directories(folder + "/Game/Data/Sounds");
        paths = {folder + "/Game", folder + "/Game/Data", folder + "/Game/Data/Sounds", file};
        // The fixed seed gives the same offsets on every run. Each is a block number from 0 to
        // 16,383 times 4,096, so the highest is 67,104,768 and a full block still fits before the
        // end of the file.
        std::mt19937_64 random(42);
        for (int i = 0; i < 4096; ++i)
            offsets.push_back(static_cast<int64_t>(random() % (kFileSize / kReadSize)) * kReadSize);
    }
    ~Fixture() { std::filesystem::remove_all(folder); }
};

// Built on the first call and removed at exit. The benchmarks call it ahead of their timed loops,
// so creating the file is not measured.
Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void RawPread(benchmark::State& state)
{
    Fixture& f = Shared();
    int fd = open(f.file.c_str(), O_RDONLY);
    std::vector<char> buffer(kReadSize);
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps after 4,096 offsets. StackReadAt walks the same list from the same
        // start, so both read the same blocks in the same order.
        ssize_t got = pread(fd, buffer.data(), kReadSize, f.offsets[i++ % f.offsets.size()]);
        benchmark::DoNotOptimize(got);
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void StackReadAt(benchmark::State& state)
{
    Fixture& f = Shared();
    File::Handle h = nullptr;
    if (!File::Open(f.file.c_str(), File::kModeReadExisting, h)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<char> buffer(kReadSize);
    std::size_t i = 0;
    for (auto _ : state) {
        // Set afresh on every pass, so each call asks for a full block whatever happened to the
        // variable before.
        uint32_t count = kReadSize;
        bool ok = File::ReadAt(h, buffer.data(), f.offsets[i++ % f.offsets.size()], count, 0);
        benchmark::DoNotOptimize(ok);
    }
    File::Close(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void RawStat(benchmark::State& state)
{
    Fixture& f = Shared();
    std::size_t i = 0;
    for (auto _ : state) {
        struct stat st;
        // Cycles through three folders and one file, as StackGetPathType does.
        int rc = stat(f.paths[i++ % f.paths.size()].c_str(), &st);
        benchmark::DoNotOptimize(rc);
    }
}

void StackGetPathType(benchmark::State& state)
{
    Fixture& f = Shared();
    std::size_t i = 0;
    for (auto _ : state) {
        uint32_t type = File::GetPathType(f.paths[i++ % f.paths.size()].c_str());
        benchmark::DoNotOptimize(type);
    }
}

void StackReadAtWithFaultLayer(benchmark::State& state)
{
    // Google Benchmark may call this function several times while it settles the iteration count,
    // so Install has to tolerate being repeated.
    Corvalde::Test::FaultLayer::Install();
    StackReadAt(state);
}

}  // namespace

// Benchmarks run in registration order by default. Moving the fault layer's line up would put the
// layer under the other stack measurements.
BENCHMARK(RawPread);
BENCHMARK(StackReadAt);
BENCHMARK(RawStat);
BENCHMARK(StackGetPathType);
BENCHMARK(StackReadAtWithFaultLayer);
