// Reading a 64 MiB patched file whole through the archive library, against
// the same work done by hand in the same run: read the base whole, read
// the patch whole, ApplyPatchFromBuffer, MD5 of the result. Target: the
// library at least 0.8 x the hand-made path's throughput. Rates are taken
// on the wall clock: the library checks the base on a second thread.
//
// The archives are written at start-up by the reference writer into
// $TMPDIR (or /tmp) and removed at the end: base.qpk holds the base, p1.qpk
// the patch file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "Patch/Patch.h"
#include "Quarry/Archive.h"
#include "Quarry/QFileRead.h"
#include "Source/Packages/Quarry/ProcessSupport.h"
#include "Source/Packages/Util/Patch/PatchBuilders.h"

namespace {

// Times producing a patched file in two ways from the same archives. The shared Fixture makes a
// base, a changed target and the patch between them, has an external script pack them, and opens
// the three handles the cases use. One case asks the library for the finished file in a single
// call; the other loads base and patch separately, applies the patch and hashes the result. Both
// count the bytes of the target, so their rates compare directly.
constexpr std::size_t kSize = std::size_t(64) << 20;
const char* const kName = "Data\\big.bin";

// ok turns true only when both archives were written and all three handles opened, and the cases
// test it first. If the constructor returns early, the handles stay null and the destructor still
// removes the folder.
struct Fixture {
    std::filesystem::path folder;
    ArchiveHandle base = nullptr;
    ArchiveHandle patched = nullptr;
    ArchiveHandle raw = nullptr;
    bool ok = false;

    Fixture()
    {
        const char* tmp = std::getenv("TMPDIR");
        folder = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                 ("quarry-patched-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        PatchTest::Bytes from(kSize);
        std::mt19937 rng(7);
        for (auto& b : from) b = uint8_t(rng());
        PatchTest::Bytes to = from;
        // Changes single bytes spread over the whole file, at 0, 4099, 8198 and so on, 16373 in
        // all. XOR with a nonzero value guarantees that each of them differs from the base.
        for (std::size_t at = 0; at < to.size(); at += 4099) to[at] ^= 0x5A;
        // The target also grows by 64 KiB, to 67174400 bytes, so it is longer than the base.
        to.resize(to.size() + 65536, 0x11);
        const PatchTest::Bytes patch = PatchTest::V2("BSDP", from, to, PatchTest::SimpleBsdiff(from, to));
        Save("v1", from);
        Save("v2", to);
        Save("p12.ptch", patch);
        // The raw string keeps both backslashes, which JSON reads as one, giving the name in
        // kName. The temporary stream closes at the end of the statement, so the file is complete
        // before the script reads it.
        std::ofstream(folder / "base.json")
            << R"({"files": [{"name": "Data\\big.bin", "path": "v1", "kind": "raw"}]})";
        std::ofstream(folder / "p1.json")
            << R"({"files": [{"name": "Data\\big.bin", "patch_from": "p12.ptch", "target": "v2"}]})";
        for (const char* name : {"base", "p1"}) {
            const std::string stem = (folder / name).string();
            if (QuarryTest::RunProgram({QUARRY_PYTHON3, QUARRY_SCRIPTS_DIR "/qpkref.py", "mk", "--json", stem + ".json",
                                        stem + ".qpk"}) != 0)
                return;
        }
        // p1.qpk is opened twice with different arguments: patched yields the finished file, raw
        // the patch bytes themselves, which the case by hand needs.
        ok = QFileOpenArchive((folder / "base.qpk").c_str(), 0, 0, &base) &&
             QFileOpenArchive((folder / "p1.qpk").c_str(), 10, 0, &patched) &&
             QFileOpenArchive((folder / "p1.qpk").c_str(), 5, 0x2000, &raw);
    }
    ~Fixture()
    {
        for (ArchiveHandle h : {base, patched, raw})
            if (h != nullptr) QFileCloseArchive(h);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder, ignored);
    }
    void Save(const char* name, const PatchTest::Bytes& data)
    {
        std::ofstream out(folder / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_PatchedReadThroughLibrary(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    for (auto _ : state) {
        void* data = nullptr;
        uint64_t size = 0;
        if (!QFileLoadFile(f.patched, kName, &data, &size, 0, 0)) {
            state.SkipWithError("patched read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
        QFileUnloadFile(data);
        // The size is known only after the load, so the total is built up pass by pass.
        state.SetBytesProcessed(state.bytes_processed() + int64_t(size));
    }
}

void BM_PatchedReadByHand(benchmark::State& state)
{
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("fixtures could not be made");
        return;
    }
    for (auto _ : state) {
        void* base = nullptr;
        void* patch = nullptr;
        uint64_t baseSize = 0, patchSize = 0;
        if (!QFileLoadFile(f.base, kName, &base, &baseSize, 0, 0) ||
            !QFileLoadFile(f.raw, kName, &patch, &patchSize, 0, 0)) {
            state.SkipWithError("reads failed");
            break;
        }
        uint32_t sourceSize = 0, targetSize = 0;
        // The sizes come from the patch itself, because the target buffer has to be allocated in
        // full before the patch is applied.
        Corvalde::Patch::ReadPatchSizes(patch, patchSize, sourceSize, targetSize);
        std::vector<uint8_t> target(targetSize);
        const bool applied =
            Corvalde::Patch::ApplyPatchFromBuffer(patch, patchSize, target.data(), target.size(), base, baseSize);
        uint8_t digest[16];
        // The digest is computed as part of the timed work and is not compared with anything.
        Corvalde::Hash::MD5::Compute(digest, target.data(), target.size());
        benchmark::DoNotOptimize(digest);
        // Both buffers are released before applied is tested, so a failed patch frees them too.
        QFileUnloadFile(base);
        QFileUnloadFile(patch);
        if (!applied) {
            state.SkipWithError("apply failed");
            break;
        }
        state.SetBytesProcessed(state.bytes_processed() + int64_t(targetSize));
    }
}

BENCHMARK(BM_PatchedReadThroughLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PatchedReadByHand)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
