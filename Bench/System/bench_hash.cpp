// SHA-1 and MD5 against coreutils' sha1sum and md5sum over the same 256 MiB
// (in a /dev/shm file, so the tools read no disk), and the CRC-32 wrapper
// against a direct crc32_z call. Compare bytes_per_second within one run:
// the targets are at least 0.8 x the tool for the digests and 0.95 x the
// direct call for CRC-32.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "Corvalde/Sys/Hash.h"

// Handed to posix_spawnp so that the tool inherits this process's environment.
extern char** environ;

namespace {

using namespace Corvalde;
using namespace Corvalde::Hash;

// Must stay a multiple of 8, because Data() fills eight bytes per step without checking the end.
constexpr std::size_t kSize = std::size_t(256) << 20;

// Generated once and then only read. The benchmarks fetch it before their timed loops, so the
// generation is not measured.
const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kSize);
        // A xorshift generator: any start but zero works, while zero would yield only zeros. A
        // fixed start makes the bytes the same on every run.
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < kSize; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Stores the low byte first whatever the host's byte order: 0x0102030405060708 becomes
            // 08 07 06 05 04 03 02 01.
            for (int b = 0; b < 8; ++b) v[i + std::size_t(b)] = uint8_t(x >> (8 * b));
        }
        return v;
    }();
    return data;
}

// The same bytes in a /dev/shm file, removed when the benchmark ends.
class ShmFile {
public:
    ShmFile()
    {
        // An array rather than a pointer to a literal, since mkstemp writes the final name into
        // it.
        char name[] = "/dev/shm/corvalde-bench-hash-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        const std::vector<uint8_t>& data = Data();
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so each pass resumes at done.
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        close(fd);
        path_ = name;
        // A short file would let the tool hash fewer bytes than BM_Tool reports and so look too
        // fast. It is deleted instead, and the empty path tells BM_Tool to skip.
        if (done != data.size()) {
            unlink(name);
            path_.clear();
        }
    }
    ~ShmFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const ShmFile& Shm()
{
    static const ShmFile file;
    return file;
}

// Runs the tool on one file and waits for it. True only if it started, exited normally and
// returned 0; death by a signal counts as failure.
bool RunTool(const char* tool, const std::string& path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the digest line in the child, which would otherwise land in the benchmark's own
    // output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(tool), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    // Looks the tool up in PATH. The error comes back as the return value, so rc is tested rather
    // than errno.
    const int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // Waiting also reaps the child, so repeated passes leave no zombies behind.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SHA1(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    uint8_t digest[SHA1::kDigestSize];
    for (auto _ : state) {
        SHA1::Compute(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_MD5(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    uint8_t digest[MD5::kDigestSize];
    for (auto _ : state) {
        MD5::Compute(digest, data.data(), data.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Tool(benchmark::State& state, const char* tool)
{
    // Creates the file on first use, ahead of the timed loop. The loop itself does include
    // starting the process and waiting for its exit.
    const std::string& path = Shm().path();
    if (path.empty()) {
        state.SkipWithError("cannot write the /dev/shm file");
        return;
    }
    for (auto _ : state)
        if (!RunTool(tool, path)) {
            // SkipWithError only marks the run as failed, so the function has to return by itself.
            state.SkipWithError("the tool failed");
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_CRC32Wrapper(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    for (auto _ : state) benchmark::DoNotOptimize(CRC32(data.data(), data.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_CRC32Direct(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    // The initial value 0 matches the last argument of the wrapper's call, so both compute the
    // checksum of the same bytes from the same start.
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// Wall time throughout: the tools' work happens in child processes.
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The second argument only labels the result; the string is what reaches BM_Tool as its tool
// parameter.
BENCHMARK_CAPTURE(BM_Tool, sha1sum, "sha1sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, md5sum, "md5sum")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CRC32Wrapper)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CRC32Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
