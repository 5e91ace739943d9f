// Adding a 256 MiB file in 4096-byte sectors with the pair (0x02, 2) to an
// archive on a disk unit, against deflating the same sectors at level 1
// straight into memory. Target: at least 0.85 x the baseline. The same add
// through a 0x84 disk unit (verified aligned writing) is reported beside it.
// The archive and its write-cache backup live in a private folder below
// $TMPDIR (or /tmp), removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFileRead.h"

namespace {

constexpr std::size_t kTotal = std::size_t(256) << 20;
constexpr std::size_t kSector = 4096;
constexpr std::size_t kPiece = 1 << 20;

// Text-like bytes that deflate to about a third.
const std::vector<unsigned char>& Data()
{
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes(kTotal);
        uint32_t x = 2463534242u;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            bytes[i] = static_cast<unsigned char>('a' + (x % 23 < 12 ? x % 7 : x % 26));
        }
        return bytes;
    }();
    return data;
}

std::string MakeFolder(const char* name)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

void DeflateSectors(benchmark::State& state)
{
    const auto& data = Data();
    std::vector<unsigned char> out(kTotal + kTotal / 8);
    z_stream z{};
    deflateInit(&z, 1);
    for (auto _ : state) {
        std::size_t at = 0;
        for (std::size_t s = 0; s < kTotal; s += kSector) {
            deflateReset(&z);
            z.next_in = const_cast<unsigned char*>(data.data() + s);
            z.avail_in = kSector;
            z.next_out = out.data() + at;
            z.avail_out = uInt(kSector + 64);
            deflate(&z, Z_FINISH);
            at += kSector + 64 - z.avail_out;
        }
        benchmark::DoNotOptimize(at);
    }
    deflateEnd(&z);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

bool AddOnce(QFileHandle* unit, const std::string& path)
{
    const auto& data = Data();
    Corvalde::Quarry::ArchiveCreationOptions options;
    ArchiveHandle a = nullptr;
    if (!QFileCreateArchiveOnIOUnit(unit, path.c_str(), 0, 0, &a, &options)) return false;
    const uint8_t pair[] = {0x02, 2};
    QFileSetArchiveCompression(a, 1, pair);
    QFileSetChecksumFlags(a, 0);
    QFileHandle* f = nullptr;
    bool ok = QFileCreateFile(a, "big", kTotal, 0x200, &f);
    for (std::size_t done = 0; ok && done < kTotal; done += kPiece) ok = QFileWriteFile(f, data.data() + done, kPiece);
    ok = ok && IOUnitFlush(f);
    QFileCloseFile(f);
    QFileCloseArchiveDiscardCache(a);
    return ok;
}

void AddThroughDiskUnit(benchmark::State& state, uint32_t unitFlags)
{
    Data();
    const std::string folder = MakeFolder("quarry-write-bench");
    if (folder.empty()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const std::string path = folder + "/bench.qpk";
    for (auto _ : state) {
        // The discarded changes leave the backup beside the archive.
        ::unlink((path + ".writeCacheBackup").c_str());
        ::unlink(path.c_str());
        QFileHandle* create = nullptr;
        QFileCreateIOUnit(path.c_str(), 0x1, 0, 0, &create);
        QFileCloseFile(create);
        QFileHandle* unit = nullptr;
        if (!QFileOpenDiskIOUnit(path.c_str(), unitFlags, nullptr, 0, &unit) || !AddOnce(unit, path))
            state.SkipWithError("add failed");
        QFileCloseFile(unit);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

}  // namespace

BENCHMARK(DeflateSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(AddThroughDiskUnit, plain, 0x4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(AddThroughDiskUnit, verified, 0x84)->Unit(benchmark::kMillisecond)->UseRealTime();
