// Resource forks: 256 MiB written in 1 MiB pieces into a fork through the
// resource-fork layer, against pwrite of the same pieces into a plain file
// on the same file system. Target: at least 0.85 x the baseline. The same
// fork written through InstallerFile::OpenRF (the archive library's disk
// unit over the layer, as the fork target writes) is reported beside it.
// Everything lives in a private folder below $TMPDIR (or /tmp), removed
// afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "Engine/InstallerFile.h"
#include "Platform/ResourceFork.h"

namespace {

namespace File = Corvalde::File;

constexpr std::size_t kTotal = std::size_t(256) << 20;
constexpr std::size_t kPiece = std::size_t(1) << 20;

const std::vector<unsigned char>& Piece()
{
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(kPiece);
        uint32_t x = 2463534242u;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        return bytes;
    }();
    return data;
}

class Folder {
public:
    Folder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/repack-target-bench-XXXXXX";
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string SidecarOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    return file.substr(0, slash + 1) + "._" + file.substr(slash + 1);
}

// Both write a new file, as the fork target does.
bool WritePlain(const std::string& file)
{
    const auto& piece = Piece();
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
        ok = ::pwrite(fd, piece.data(), kPiece, off_t(at)) == ssize_t(kPiece);
    if (fd >= 0) ::close(fd);
    return ok;
}

bool WriteFork(const std::string& file)
{
    const auto& piece = Piece();
    const std::string fork = file + "/..namedfork/rsrc";
    ::unlink(SidecarOf(file).c_str());
    File::Handle handle = nullptr;
    bool ok = File::Open(fork.c_str(), File::kModeWriteExisting, handle);
    for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
        ok = File::WriteAtN(handle, piece.data(), int64_t(at), uint32_t(kPiece), 0);
    if (handle != nullptr) ok = File::Close(handle) && ok;
    return ok;
}

double Seconds(bool (*write)(const std::string&), const std::string& path, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = write(path) && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both writes in every round, in alternating order, so that neither always
// meets the write-back of the other: the time is the fork's, and "ratio"
// is the pwrite time over the fork time (at least 0.85 is the target).
void ForkAgainstPwrite(benchmark::State& state)
{
    Corvalde::Platform::ResourceFork::Install();
    const Folder folder;
    const std::string plain = folder.path + "/plain";
    const std::string file = folder.path + "/f";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    Piece();
    double plainTotal = 0;
    double forkTotal = 0;
    bool ok = true;
    bool forkFirst = false;
    for (auto _ : state) {
        double forkTime = 0;
        if (forkFirst) {
            forkTime = Seconds(&WriteFork, file, ok);
            plainTotal += Seconds(&WritePlain, plain, ok);
        } else {
            plainTotal += Seconds(&WritePlain, plain, ok);
            forkTime = Seconds(&WriteFork, file, ok);
        }
        forkFirst = !forkFirst;
        forkTotal += forkTime;
        state.SetIterationTime(forkTime);
    }
    if (!ok) state.SkipWithError("a write failed");
    state.counters["ratio"] = forkTotal > 0 ? plainTotal / forkTotal : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void ForkThroughInstallerFile(benchmark::State& state)
{
    Corvalde::Platform::ResourceFork::Install();
    const Folder folder;
    const std::string file = folder.path + "/f";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    const auto& piece = Piece();
    for (auto _ : state) {
        Corvalde::Installer::InstallerFile fork;
        bool ok = fork.OpenRF(file.c_str()).code == 0 && fork.Resize(0).code == 0;
        for (std::size_t at = 0; ok && at < kTotal; at += kPiece)
            ok = fork.Overwrite(uint32_t(kPiece), piece.data()).code == 0;
        ok = fork.Close().code == 0 && ok;
        if (!ok) state.SkipWithError("fork write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

}  // namespace

BENCHMARK(ForkAgainstPwrite)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(ForkThroughInstallerFile)->Unit(benchmark::kMillisecond)->UseRealTime();
