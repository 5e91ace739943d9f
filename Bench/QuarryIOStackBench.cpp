// Verified aligned writing: 256 MiB in 64 KiB pieces through a 0x84 disk
// unit, against a hand-written writer doing the same work (16 MiB pwrite,
// fdatasync, posix_fadvise, every 1 MiB read back and its Adler-32
// compared). Target: the unit at least 0.8 x the baseline's throughput.
// The file lives in $TMPDIR (or /tmp) and is removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Quarry/QFile.h"

namespace {

// Times writing one 64 KiB piece over and over until a file holds 256 MiB, once through the
// library's disk unit and once with direct system calls. Both cases delete their file before each
// pass and after the last, and share the piece and the path rule. Each folds the results of its
// steps into one ok flag, which stops the writing at the first failure.
constexpr std::size_t kTotal = std::size_t(256) << 20;
constexpr std::size_t kPiece = 64 << 10;
// The sizes must divide one another, since the loops do not handle a remainder: 16 blocks make the
// total, and a block holds 256 pieces or 16 checks.
constexpr std::size_t kBlock = 16 << 20;
constexpr std::size_t kCheck = 1 << 20;

std::string BenchPath(const char* name)
{
    // An empty TMPDIR counts as unset. The process id keeps concurrent runs from sharing a file.
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/" + name + "-" +
           std::to_string(getpid());
}

const std::vector<unsigned char>& Piece()
{
    static const std::vector<unsigned char> piece = [] {
        std::vector<unsigned char> bytes(kPiece);
        uint32_t x = 12345;
        // The 32-bit state wraps on overflow and only its low byte is kept; the first byte comes
        // out as 0x7E.
        for (auto& b : bytes) b = static_cast<unsigned char>(x = x * 1103515245 + 12345);
        return bytes;
    }();
    return piece;
}

void BM_VerifiedUnit(benchmark::State& state)
{
    const std::string path = BenchPath("quarry-iostack-bench");
    const auto& piece = Piece();
    for (auto _ : state) {
        unlink(path.c_str());
        QFileHandle* handle = nullptr;
        if (!QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle)) {
            state.SkipWithError("open failed");
            break;
        }
        bool ok = true;
        for (std::size_t at = 0; at < kTotal && ok; at += kPiece)
            ok = QFileWriteFile(handle, piece.data(), static_cast<uint32_t>(kPiece));
        // The flush stands first in the expression so that it runs even after a failed write.
        ok = IOUnitFlush(handle) && ok;
        QFileCloseFile(handle);
        if (!ok) state.SkipWithError("write failed");
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// Wall clock time is used because waiting for the disk costs no CPU time.
BENCHMARK(BM_VerifiedUnit)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_HandWrittenBaseline(benchmark::State& state)
{
    const std::string path = BenchPath("quarry-iostack-baseline");
    const auto& piece = Piece();
    void* block = nullptr;
    void* back = nullptr;
    if (posix_memalign(&block, 65536, kBlock) != 0 || posix_memalign(&back, 4096, kCheck) != 0) std::abort();
    auto* bytes = static_cast<unsigned char*>(block);
    for (auto _ : state) {
        unlink(path.c_str());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        bool ok = fd >= 0;
        for (std::size_t start = 0; start < kTotal && ok; start += kBlock) {
            for (std::size_t at = 0; at < kBlock; at += kPiece) std::memcpy(bytes + at, piece.data(), kPiece);
            // The data must reach the disk before the advice below: POSIX_FADV_DONTNEED leaves
            // dirty pages in the cache, and the read back would then be served from memory.
            ok = pwrite(fd, bytes, kBlock, static_cast<off_t>(start)) == static_cast<ssize_t>(kBlock) && fdatasync(fd) == 0;
            posix_fadvise(fd, static_cast<off_t>(start), kBlock, POSIX_FADV_DONTNEED);
            for (std::size_t at = 0; at < kBlock && ok; at += kCheck) {
                // The expected sum comes from the buffer that was written, while pread fills a
                // separate one, so the comparison covers what the file returns.
                const uint32_t want = Corvalde::Hash::Adler32(bytes + at, kCheck, 0);
                ok = pread(fd, back, kCheck, static_cast<off_t>(start + at)) == static_cast<ssize_t>(kCheck) &&
                     Corvalde::Hash::Adler32(back, kCheck, 0) == want;
            }
        }
        if (fd >= 0) close(fd);
        if (!ok) state.SkipWithError("write failed");
    }
    unlink(path.c_str());
    std::free(block);
    std::free(back);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_HandWrittenBaseline)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
