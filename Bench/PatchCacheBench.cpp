// The patch-on-demand cache against a plain copy loop measured in the same
// run; "ratio" is the cache's MB/s over the loop's, and the target is at
// least 0.8.
//
// One part of 4,000 files of 64 KiB (256 MiB), stored compressed in a
// source archive below the build's temporary folder, copied into a new
// target. The cache runs Cache::Run on the headless bridge (no progress
// sheet to draw), its source unsigned and weaksignaturecheck set, so the
// signature check fails at once instead of hashing the source. The loop
// loads each name with QFileLoadFile from the source's view and writes it
// with QFileCreateFile(0x200)/QFileWriteFile into a second new archive on
// one thread, with no hook and no job. Both commit their target.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "Engine/ApplicationServices.h"
#include "Engine/InstallerOptions.h"
#include "Patch/PatchCache.h"
#include "Patch/PatchPlanState.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "SeededText.h"

namespace {

namespace fs = std::filesystem;
namespace Installer = Corvalde::Installer;
namespace Cache = Corvalde::Installer::PatchOnDemand::Cache;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 4000;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr double kMegabytes = double(kFiles) * double(kFileSize) / (1024.0 * 1024.0);

std::string FileName(int i) { return "Data\\F" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".dat"; }

bool WriteSource(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    ArchiveHandle archive = nullptr;
    if (!QFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)) return false;
    bool ok = true;
    for (int i = 0; ok && i < kFiles; ++i) {
        const std::string data = BenchData::SeededText(kFileSize, uint32_t(i));
        QFileHandle* file = nullptr;
        const std::string name = "base\\" + FileName(i);
        ok = QFileCreateFile(archive, name.c_str(), data.size(), 0x200, &file) &&
             QFileWriteFile(file, data.data(), uint32_t(data.size())) && IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
    }
    return QFileCloseArchive(archive) && ok;
}

// A product of the one part "base" below a temporary folder, made once.
struct Product {
    Product()
    {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder =
            BenchProcess::MakeFolder(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "patchcache-bench");
        if (folder.empty()) return;
        root = folder;
        ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
        ::setenv("CORVALDE_SHARED_DIR", (root / "shared").c_str(), 1);
        fs::create_directories(root / "Vantor II.app/Contents");
        ArchiveHandle data = nullptr;
        fs::create_directories(root / "Mods/Core.VT2Mod");
        if (!QFileCreateArchive((root / "Mods/Core.VT2Mod/Base.VT2Data").c_str(), 0, 0, &data, nullptr)) return;
        QFileCloseArchive(data);
        ready = WriteSource((root / "Updates/upd-base-17.qpk").string());
        Installer::GetStandInApplicationServices().SetInstallerPath(root.c_str());
        Installer::SetOption(Installer::kOptionWeakSignatureCheck, "1");
    }
    ~Product()
    {
        if (!root.empty()) BenchProcess::RemoveTree(root.string());
    }
    fs::path root;
    bool ready = false;
};

Product& TheProduct()
{
    static Product product;
    return product;
}

bool Baseline(const fs::path& root)
{
    ArchiveHandle source = nullptr;
    ArchiveHandle view = nullptr;
    ArchiveHandle target = nullptr;
    const fs::path targetPath = root / "baseline.qpk";
    if (!QFileOpenArchive((root / "Updates/upd-base-17.qpk").c_str(), 0, 0, &source)) return false;
    bool ok = QFileOpenArchiveView(source, "base", 0, &view);
    Corvalde::Quarry::ArchiveCreationOptions options;
    options.hashTableSize = 0x4000;
    ok = ok && QFileCreateArchive(targetPath.c_str(), 0, 0, &target, &options);
    for (int i = 0; ok && i < kFiles; ++i) {
        const std::string name = FileName(i);
        void* data = nullptr;
        uint64_t size = 0;
        ok = QFileLoadFile(nullptr, name.c_str(), &data, &size, 0, 0);
        if (!ok) break;
        QFileHandle* file = nullptr;
        ok = QFileCreateFile(target, name.c_str(), size, 0x200, &file) &&
             QFileWriteFile(file, data, uint32_t(size)) && IOUnitFlush(file);
        if (file != nullptr) QFileCloseFile(file);
        QFileUnloadFile(data);
    }
    if (target != nullptr) ok = QFileCloseArchive(target) && ok;
    if (view != nullptr) QFileCloseArchive(view);
    if (source != nullptr) QFileCloseArchive(source);
    return ok;
}

void BM_PatchCacheCopy(benchmark::State& state)
{
    Product& product = TheProduct();
    if (!product.ready) {
        state.SkipWithError("the source archive could not be made");
        return;
    }
    double baseline = 0;
    double ours = 0;
    bool cacheFirst = false;
    for (auto _ : state) {
        // The two take turns going first, so neither always meets the
        // other's leftovers in the page cache.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == cacheFirst) {
                fs::remove_all(product.root / "Data");
                fs::remove(product.root / "ash-update-17.applied");
                Installer::ScopedPatchPlanState scoped;
                Cache::Outcome outcome;
                const auto start = Clock::now();
                Cache::Run(Cache::MakeRequest("Updates\\upd-*-17.qpk"), &outcome);
                ours += std::chrono::duration<double>(Clock::now() - start).count();
                if (!outcome.marker || outcome.written != uint32_t(kFiles)) state.SkipWithError("the cache copy failed");
            } else {
                fs::remove(product.root / "baseline.qpk");
                const auto start = Clock::now();
                if (!Baseline(product.root)) state.SkipWithError("the baseline copy failed");
                baseline += std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        cacheFirst = !cacheFirst;
    }
    const double runs = double(state.iterations());
    state.counters["baseline_MB_per_s"] = kMegabytes * runs / baseline;
    state.counters["cache_MB_per_s"] = kMegabytes * runs / ours;
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_PatchCacheCopy)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
