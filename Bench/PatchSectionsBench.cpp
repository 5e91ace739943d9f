// The install script's sections against baselines measured in the same run;
// "ratio" is the baseline time over ours, so 1.0 is as fast and the target
// is at least 0.5.
//
// Left-over walk: a tree of 200,000 files in 2,000 folders below the
// temporary folder, one file in 50 a ".Trash" one. WriteLeftoverCleanupSection
// against nftw (physical, no links followed) with the same extension test
// and one fprintf per match into a file.
//
// Disk section: WriteDiskPatchingSection over 100,000 hard-disk records
// patched from the disk, against a loop that escapes the same fields and
// writes the same lines through one LineWriter.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Engine/LineWriter.h"
#include "Engine/StringUtilities.h"
#include "Patch/DiskPatchingSection.h"
#include "Patch/PatchPlanState.h"
#include "Patch/ScriptSections.h"

namespace {

namespace Installer = Corvalde::Installer;
using Corvalde::STL::String;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFolders = 2000;
constexpr int kFilesPerFolder = 100;
constexpr int kRecords = 100000;

// Makes the tree on disk when constructed and removes it when destroyed. The files to be walked
// sit under "t", while the benchmarks write their output directly in root, so a walk doesn't meet
// its own output file.
struct Tree {
    Tree()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The
        // pointer it returns refers to that buffer, and assigning it to root makes a copy that
        // outlives pattern.
        std::string pattern = (fs::temp_directory_path() / "sections-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        for (int d = 0; d < kFolders; ++d) {
            // Spreads the folders over 40 parents, 50 in each: d = 41 becomes t/f1/d41.
            const fs::path folder = fs::path(root) / "t" / ("f" + std::to_string(d % 40)) / ("d" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                // Numbers run on across folders, so d = 3 and f = 7 give 307. With 100 files in a
                // folder, f = 0 and f = 50 are the ".Trash" ones, which makes 4,000 matches in the
                // tree.
                const int n = d * kFilesPerFolder + f;
                std::ofstream(folder / ("file" + std::to_string(n) + (n % 50 == 0 ? ".Trash" : ".dat"))) << 'x';
            }
        }
    }
    ~Tree() { fs::remove_all(root); }

    std::string root;
};

// The tree is built on the first call, and both benchmarks make that call before their loops, so
// its creation isn't timed. BM_DiskSection needs only the root folder but builds the whole tree if
// it runs first.
Tree& GetTree()
{
    static Tree tree;
    return tree;
}

// nftw passes no user data to its callback, so the output file and the match count have to be
// globals. BM_LeftoverWalk sets both anew before each walk.
FILE* gBaselineOut = nullptr;
std::size_t gBaselineMatches = 0;

// Returning 0 tells nftw to go on; any other value would end the walk early. Links are reported
// with a type of their own under FTW_PHYS and are dropped by the first test together with folders.
int BaselineVisit(const char* path, const struct stat* info, int type, struct FTW*)
{
    if (type != FTW_F) return 0;
    const char* name = std::strrchr(path, '/');
    // Searching from the last slash keeps a dot in a folder name from being taken for an
    // extension.
    const char* dot = std::strrchr(name != nullptr ? name : path, '.');
    if (dot == nullptr || (strcasecmp(dot + 1, "Temporary") != 0 && strcasecmp(dot + 1, "Trash") != 0)) return 0;
    ++gBaselineMatches;
    std::fprintf(gBaselineOut, "   <delete path=\"%s\" /><!--  %u -->\r\n", path, static_cast<unsigned>(info->st_size));
    return 0;
}

void BM_LeftoverWalk(benchmark::State& state)
{
    Tree& tree = GetTree();
    const std::string walked = tree.root + "/t";
    const std::string out = tree.root + "/out.txt";
    const String folder = Installer::ToInstallerPath(String(walked.c_str()));
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        gBaselineOut = std::fopen(out.c_str(), "wb");
        gBaselineMatches = 0;
        auto start = Clock::now();
        // The 64 is the number of folder descriptors nftw may hold open at once.
        nftw(walked.c_str(), BaselineVisit, 64, FTW_PHYS);
        // Closing inside the timed span charges the flush of buffered output to the baseline, just
        // as writer.Close() is charged to ours.
        std::fclose(gBaselineOut);
        baseline += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        Installer::LineWriter writer;
        writer.Create(out.c_str());
        Installer::PatchList::WriteLeftoverCleanupSection(writer, folder, {});
        writer.Close();
        ours += std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Both sides write to the same path and ours goes second, so this reads our result from the
    // last iteration. The two counts are reported side by side as counters; nothing here compares
    // them.
    std::ifstream written(out);
    std::size_t lines = 0;
    for (std::string line; std::getline(written, line);) lines += line.find("<delete path=") != std::string::npos;
    state.counters["listed"] = static_cast<double>(lines);
    state.counters["matches"] = static_cast<double>(gBaselineMatches);
    state.counters["ratio"] = baseline / ours;
    state.counters["files_per_s"] =
        benchmark::Counter(double(kFolders) * kFilesPerFolder * static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_LeftoverWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

// The index is part of each key, so all 100,000 records stay distinct. Every seventh one, from 0
// on, is optional and so takes the nonfatal wrapping in the baseline.
Installer::PatchFileMap DiskPlan()
{
    Installer::PatchFileMap files;
    for (int i = 0; i < kRecords; ++i) {
        Installer::PatchFileRecord record("base");
        record.patchFile = String(("Patches/Support/f" + std::to_string(i) + ".patch").c_str());
        record.hardDisk = 1;
        record.size = 1000 + uint32_t(i);
        record.optional = i % 7 == 0 ? 1 : 0;
        files.emplace(String(("Support/Folder" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".dat").c_str()),
                      std::move(record));
    }
    return files;
}

// Takes its argument by value because EscapeXML changes the string in place; the caller's key or
// patch name stays as it was.
String Escaped(String text)
{
    Installer::EscapeXML(text);
    return text;
}

void BM_DiskSection(benchmark::State& state)
{
    Corvalde::Installer::ScopedPatchPlanState scoped;
    const Installer::PatchFileMap plan = DiskPlan();
    const std::string out = GetTree().root + "/disk.txt";
    // Ends in a separator because the baseline puts the key straight after it.
    const String install = "\\games\\Vantor II\\";
    Installer::LocaleTable table{};
    table[0] = Installer::MakeLocaleCode("base");
    const Installer::PatchSettings settings;
    double baseline = 0;
    double ours = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            Installer::LineWriter writer;
            writer.Create(out.c_str());
            for (const auto& [key, record] : plan) {
                const char* prefix = record.optional != 0 ? "<nonfatal>" : "";
                const char* suffix = record.optional != 0 ? "</nonfatal>" : "";
                // Used for both input0 and the target, so it is escaped once per record.
                const String source = Escaped(install + key);
                String line = "    ";
                line += prefix;
                line += "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0=\"";
                line += source;
                line += "\" input1=\"";
                line += Escaped(record.patchFile);
                line += "\" to=\"";
                line += source;
                line += "\" size=\"";
                line += std::to_string(record.size).c_str();
                line += "?\" /></repack_into>";
                line += suffix;
                writer.WriteLine(line);
            }
            writer.Close();
        }
        baseline += std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        // Each iteration works on a fresh copy of the plan, so changes made by one call can't
        // reach the next. The pause affects only the library's clock; our own time starts after
        // this set-up.
        Installer::PatchFileMap files = plan;
        Installer::HardDiskFileMap hardDisk;
        Installer::DiskPatchNoteList notes;
        Installer::BackupCopyMaps copies;
        Installer::PendingRepackQueue first, second, third;
        state.ResumeTiming();
        start = Clock::now();
        {
            Installer::LineWriter writer;
            writer.Create(out.c_str());
            Installer::PatchList::WriteDiskPatchingSection(writer, install, table, install, {}, files, hardDisk, notes,
                                                           copies, first, second, third, settings);
            writer.Close();
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(third.size());
    }
    state.counters["ratio"] = baseline / ours;
    state.counters["records_per_s"] =
        benchmark::Counter(double(kRecords) * static_cast<double>(state.iterations()) / ours);
}
BENCHMARK(BM_DiskSection)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
