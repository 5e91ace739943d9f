// Installing a product from its archive against extracting the same files
// with tar and unzip, in one run. Two products are made once:
//   many   mkproduct.py --small 20000: about 80 MiB in 20,000 files
//   large  mkproduct.py --files 400: about 200 MiB, two files of 20 MiB and more
// Each is packed as the acceptance packs it (qpktool create, 16 KiB sectors,
// recorded sums), as a tar, a gzip'd tar and a zip (deflate level 6).
// Every case spawns its program with posix_spawn into a fresh tmpfs folder;
// the time is that of the process, start and exit included.
// Targets: on many, Install reaches 0.7 x the files per second of Unzip; on
// large, Install reaches 1.5 x the bytes per second of TarGzExtract with at
// least 4 CPU workers, and 3 x InstallOneCpuWorker with at least 6. The
// worker counts and the ratios are printed after the runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BenchProcess.h"

namespace {

using BenchProcess::MakeFolder;
using BenchProcess::RemoveTree;
using BenchProcess::Spawn;
using BenchProcess::TmpfsBase;

enum Product { kMany = 0, kLarge = 1, kProducts = 2 };
const char* const kProductNames[kProducts] = {"many", "large"};

struct ProductFiles {
    std::string folder;
    uint64_t files = 0;
    uint64_t bytes = 0;
    bool ok = false;
};

// Zip of src/ with Python's zipfile, deflate level 6, names relative to src/.
const char* const kZipScript =
    "import os, sys, zipfile\n"
    "src, out = sys.argv[1], sys.argv[2]\n"
    "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
    "    for top, dirs, files in os.walk(src):\n"
    "        dirs.sort()\n"
    "        for name in sorted(files):\n"
    "            path = os.path.join(top, name)\n"
    "            z.write(path, os.path.relpath(path, src))\n";

struct Setup {
    std::string base;
    std::string work;
    ProductFiles products[kProducts];
    std::string pools;

    Setup()
    {
        base = TmpfsBase();
        work = MakeFolder(base, "repack-install-bench");
        if (work.empty()) return;
        const std::vector<std::string> made[kProducts] = {{"--small", "20000", "--seed", "3"},
                                                          {"--files", "400", "--seed", "1"}};
        for (int p = 0; p < kProducts; ++p) {
            ProductFiles& product = products[p];
            product.folder = work + "/" + kProductNames[p];
            std::vector<std::string> command = {REPACK_BENCH_PYTHON3, REPACK_BENCH_TOOLS "/mkproduct.py"};
            command.insert(command.end(), made[p].begin(), made[p].end());
            command.push_back(product.folder);
            const std::string src = product.folder + "/src";
            product.ok = Spawn(command) &&
                         Spawn({REPACK_BENCH_QPKTOOL, "create", product.folder + "/Product.qpk", src, "--sector",
                                "16384", "--checksums", "5"}) &&
                         Spawn({"tar", "-cf", product.folder + "/src.tar", "-C", src, "."}) &&
                         Spawn({"tar", "-czf", product.folder + "/src.tar.gz", "-C", src, "."}) &&
                         Spawn({REPACK_BENCH_PYTHON3, "-c", kZipScript, src, product.folder + "/src.zip"});
            if (!product.ok) continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(src))
                if (entry.is_regular_file()) {
                    ++product.files;
                    product.bytes += entry.file_size();
                }
        }
        // The pools the installer makes here, as the installer itself reports them.
        const std::string listing = work + "/pools.txt";
        const std::string oneWorker = work + "/pools1.txt";
        if (Spawn({REPACK_BENCH_REPACKTOOL, "pools"}, listing.c_str()) &&
            Spawn({REPACK_BENCH_REPACKTOOL, "pools", "--cpu-workers", "1"}, oneWorker.c_str()))
            pools = FirstLine(listing) + " (InstallOneCpuWorker: " + FirstLine(oneWorker) + ")";
    }
    ~Setup()
    {
        if (!work.empty()) RemoveTree(work);
    }

    static std::string FirstLine(const std::string& path)
    {
        std::string line;
        if (FILE* in = std::fopen(path.c_str(), "r")) {
            char buffer[256];
            if (std::fgets(buffer, sizeof buffer, in) != nullptr) line = buffer;
            std::fclose(in);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
};

Setup& GetSetup()
{
    static Setup setup;
    return setup;
}

// Seconds per iteration of each case, product by product, for the ratios.
std::map<std::string, double> gSeconds[kProducts];

using CommandFor = std::vector<std::string> (*)(const ProductFiles&, const std::string& target);

std::vector<std::string> InstallCommand(const ProductFiles& product, const std::string& target, bool oneWorker)
{
    std::vector<std::string> command = {REPACK_BENCH_ENGINETOOL, "run", "--operations",
                                        product.folder + "/InstallerFileList.xml", "--target", target + "/inst",
                                        "--localization", REPACK_BENCH_LOCALIZATION, "--errors", target + ".log"};
    if (oneWorker) {
        command.push_back("--cpu-workers");
        command.push_back("1");
    }
    return command;
}

std::vector<std::string> Install(const ProductFiles& product, const std::string& target)
{
    return InstallCommand(product, target, false);
}

std::vector<std::string> InstallOneCpuWorker(const ProductFiles& product, const std::string& target)
{
    return InstallCommand(product, target, true);
}

std::vector<std::string> TarExtract(const ProductFiles& product, const std::string& target)
{
    return {"tar", "-xf", product.folder + "/src.tar", "-C", target};
}

std::vector<std::string> TarGzExtract(const ProductFiles& product, const std::string& target)
{
    return {"tar", "-xzf", product.folder + "/src.tar.gz", "-C", target};
}

std::vector<std::string> Unzip(const ProductFiles& product, const std::string& target)
{
    return {"unzip", "-q", product.folder + "/src.zip", "-d", target};
}

void RunCase(benchmark::State& state, const char* name, CommandFor commandFor)
{
    Setup& setup = GetSetup();
    const int p = static_cast<int>(state.range(0));
    const ProductFiles& product = setup.products[p];
    if (!product.ok) {
        state.SkipWithError("cannot make the product");
        return;
    }
    // The installer's per-user folders stay inside the benchmark's folder.
    const std::string home = setup.work + "/home";
    ::mkdir(home.c_str(), 0700);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    double total = 0;
    for (auto _ : state) {
        const std::string target = MakeFolder(setup.base, "repack-install-target");
        const std::vector<std::string> command = commandFor(product, target);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = !target.empty() && Spawn(command);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        RemoveTree(target);
        ::unlink((target + ".log").c_str());
        if (!ok) {
            state.SkipWithError("the command failed");
            return;
        }
    }
    gSeconds[p][name] = total / static_cast<double>(state.iterations());
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(product.files * state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(product.bytes * state.iterations()));
}

#define REPACK_CASE(NAME) \
    void BM_##NAME(benchmark::State& state) { RunCase(state, #NAME, &NAME); } \
    BENCHMARK(BM_##NAME)->Arg(kMany)->Arg(kLarge)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)

REPACK_CASE(Install);
REPACK_CASE(InstallOneCpuWorker);
REPACK_CASE(TarExtract);
REPACK_CASE(TarGzExtract);
REPACK_CASE(Unzip);

// Speed of a over b (the time of b over the time of a), 0 when either is missing.
double Ratio(int p, const char* a, const char* b)
{
    const auto first = gSeconds[p].find(a);
    const auto second = gSeconds[p].find(b);
    if (first == gSeconds[p].end() || second == gSeconds[p].end() || first->second <= 0) return 0;
    return second->second / first->second;
}

void PrintSummary()
{
    const Setup& setup = GetSetup();
    std::printf("pools: %s\n", setup.pools.empty() ? "unknown" : setup.pools.c_str());
    for (int p = 0; p < kProducts; ++p)
        std::printf("%s: %llu files, %llu bytes\n", kProductNames[p],
                    static_cast<unsigned long long>(setup.products[p].files),
                    static_cast<unsigned long long>(setup.products[p].bytes));
    std::printf("many:  Install / Unzip (files/s)             %.2f (target 0.7)\n", Ratio(kMany, "Install", "Unzip"));
    std::printf("large: Install / TarGzExtract (bytes/s)      %.2f (target 1.5 with 4 CPU workers or more)\n",
                Ratio(kLarge, "Install", "TarGzExtract"));
    std::printf("large: Install / InstallOneCpuWorker         %.2f (target 3 with 6 CPU workers or more)\n",
                Ratio(kLarge, "Install", "InstallOneCpuWorker"));
    for (int p = 0; p < kProducts; ++p)
        std::printf("%s: Install / TarExtract                 %.2f (no target)\n", kProductNames[p],
                    Ratio(p, "Install", "TarExtract"));
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
