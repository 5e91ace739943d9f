// The raw copy of a 256 MiB stored file between two disk archives with
// equal sector sizes, against copying the same byte range with pread and
// pwrite in 128 KiB chunks. Target: at least 0.8 x the baseline. Files live
// in $TMPDIR (or /tmp) and are removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"

namespace {

constexpr std::size_t kTotal = std::size_t(256) << 20;
// Must divide kTotal evenly, because PreadPwrite treats anything but a full chunk as a failure.
// 256 MiB makes 2,048 chunks.
constexpr std::size_t kChunk = 128 << 10;

// The same name gives the same path throughout one process, provided TMPDIR doesn't change; the
// exit handler in Source depends on this. The process id separates runs at the same time.
std::string BenchPath(const char* name)
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/" + name + "-" +
           std::to_string(getpid());
}

// The source archive with one stored (unsectored) file, made once.
const std::string& Source()
{
    static const std::string path = [] {
        const std::string p = BenchPath("quarry-copy-source.qpk");
        ::unlink(p.c_str());
        ArchiveHandle a = nullptr;
        QFileCreateArchive(p.c_str(), 0, 0, &a, nullptr);
        QFileSetChecksumFlags(a, 0);
        std::vector<unsigned char> piece(1 << 20);
        uint32_t x = 1;
        // Keeps the low byte of a generator that wraps modulo 2^32, so the content is the same in
        // each run.
        for (auto& b : piece) b = static_cast<unsigned char>(x = x * 1103515245 + 12345);
        QFileHandle* f = nullptr;
        QFileCreateFile(a, "stored", kTotal, 0, &f);
        // Writes the same 1 MiB piece 256 times, which adds up to exactly the size given to
        // QFileCreateFile.
        for (std::size_t done = 0; done < kTotal; done += piece.size()) QFileWriteFile(f, piece.data(), piece.size());
        QFileCloseFile(f);
        QFileCloseArchive(a);
        // atexit takes a plain function pointer, so the lambda can't capture p and builds the path
        // again.
        std::atexit([] { ::unlink(BenchPath("quarry-copy-source.qpk").c_str()); });
        return p;
    }();
    return path;
}

void PreadPwrite(benchmark::State& state)
{
    const std::string target = BenchPath("quarry-copy-plain");
    std::vector<unsigned char> buffer(kChunk);
    for (auto _ : state) {
        const int in = ::open(Source().c_str(), O_RDONLY);
        // Truncating makes each iteration write into an empty file instead of over the previous
        // copy.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Source and target use the same offset, so the source must hold at least 44 bytes more
        // than kTotal.
        for (std::size_t done = 0; done < kTotal; done += kChunk) {
            if (::pread(in, buffer.data(), kChunk, off_t(44 + done)) != ssize_t(kChunk) ||
                ::pwrite(out, buffer.data(), kChunk, off_t(44 + done)) != ssize_t(kChunk))
                state.SkipWithError("copy failed");
        }
        ::close(in);
        ::close(out);
    }
    ::unlink(target.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void FastCopy(benchmark::State& state)
{
    const std::string target = BenchPath("quarry-copy-target.qpk");
    ArchiveHandle source = nullptr;
    QFileOpenArchive(Source().c_str(), 0, 0, &source);
    // The source archive and its file are opened once before the loop, so one handle serves all
    // copies; only the target is made anew each time.
    QFileHandle* file = nullptr;
    QFileOpenFile(source, "stored", 0, &file);
    for (auto _ : state) {
        ::unlink(target.c_str());
        ArchiveHandle a = nullptr;
        QFileCreateArchive(target.c_str(), 0, 0, &a, nullptr);
        if (!System_Quarry::CopyFileFast(file, a, "stored", 0)) state.SkipWithError("copy failed");
        QFileCloseArchiveDiscardCache(a);
        Corvalde::Quarry::DeleteWriteCacheBackup(target.c_str());
    }
    // Handles are closed in the reverse of the order they were opened, the file before the archive
    // it belongs to.
    QFileCloseFile(file);
    QFileCloseArchive(source);
    ::unlink(target.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

}  // namespace

// Wall time is used because a copy spends part of its time waiting for the disk, which CPU time
// would leave out.
BENCHMARK(PreadPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FastCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
