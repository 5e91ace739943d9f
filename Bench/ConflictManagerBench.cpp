// The conflict manager against plain baselines, in one run.
// Targets: registering 100,000 new files over 1,000 folders reaches at
// least 0.3 x a std::map of the same 101,000 keys with the case-insensitive
// comparator (each key's path joined once), which catches quadratic
// ancestor, working-path and prefix walks; committing 10,000 prepared new
// files in one folder on tmpfs reaches at least 0.5 x a plain rename(2) loop
// over the same names.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringUtilities.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace STL = Corvalde::STL;

// Two pairs of benchmarks process the same names through the conflict manager and through a plain
// substitute. The registration pair handles path strings, prepared before the timed loop, and
// starts each iteration with an empty manager or map. The commit pair needs fresh files every
// time, so it pauses the timer while it creates and removes them and times only the step that
// gives the files their final names. The pairs report items per second, to be compared between
// them.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kCommitFiles = 10000;

// mkdtemp writes into its argument, hence the terminated copy in a vector. The result is empty
// when the folder cannot be made.
std::string MakeFolder(const char* base)
{
    std::string pattern = std::string(base) + "/conflict-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

void RemoveTree(const std::string& path)
{
    // The quotes keep the path one word for the shell; the callers pass a fixed base plus the
    // letters from mkdtemp.
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::perror("rm");
}

std::vector<std::string> FilePaths(const std::string& root)
{
    std::vector<std::string> paths;
    paths.reserve(kFolders * kFilesPerFolder);
    char name[64];
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // The file number runs on across folders: folder 2, file 5 gives
            // \Folder0002\Data000205.bin. Every name is therefore unique, and the paths come out
            // grouped by folder, which the map baseline relies on.
            std::snprintf(name, sizeof name, "\\Folder%04d\\Data%06d.bin", d, d * kFilesPerFolder + f);
            paths.push_back(root + name);
        }
    return paths;
}

void BM_RegisterFiles(benchmark::State& state)
{
    const std::string folder = MakeFolder("/tmp");
    // FilePaths appends names with backslashes, so the root is converted to the installer's form
    // of path first.
    const std::string root = Installer::ToInstallerPath(STL::String(folder.c_str())).c_str();
    const std::vector<std::string> paths = FilePaths(root);
    const Installer::ConflictResolution replace{Installer::ConflictResolution::kReplace, STL::String()};
    for (auto _ : state) {
        // A new manager per iteration makes all 100,000 paths new to it; its construction and
        // destruction are part of the measured time.
        Installer::ConflictManager manager;
        for (const std::string& path : paths)
            manager.AddFileOptional(1, path.c_str(), Installer::UninstallInfo::Normal(), replace, true);
        benchmark::DoNotOptimize(manager.GetLastPass());
    }
    // Counts the files only, here and in the baseline, although the map also holds 1,000 folder
    // keys.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
    RemoveTree(folder);
}

void BM_RegisterFilesBaseline(benchmark::State& state)
{
    // No such folder is made: the map handles strings only, and the root merely gives the keys a
    // realistic length.
    const std::string root = "\\tmp\\conflict-bench-XXXXXX";
    const std::vector<std::string> paths = FilePaths(root);
    for (auto _ : state) {
        std::map<STL::String, STL::String, STL::CaseInsensitive> map;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string& path = paths[i];
            // Paths come 100 to a folder, so indexes 0, 100, 200 and so on are the first of a new
            // one. That adds 1,000 folder keys to the 100,000 files.
            if (i % kFilesPerFolder == 0) {
                const STL::String folder(path.c_str(), path.rfind('\\'));
                map.emplace(folder, folder + "\\");
            }
            // The offset skips the root and its backslash, leaving for example
            // Folder0000\Data000000.bin, and the join puts the full path together again. This is
            // the one path join per file that the baseline pays for.
            map.emplace(STL::String(path.c_str()), STL::String(root.c_str()) + "\\" + (path.c_str() + root.size() + 1));
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

std::vector<std::string> CommitNames()
{
    std::vector<std::string> names;
    char name[64];
    for (int i = 0; i < kCommitFiles; ++i) {
        std::snprintf(name, sizeof name, "Asset%05d.dat", i);
        names.push_back(name);
    }
    return names;
}

void BM_CommitFiles(benchmark::State& state)
{
    const std::vector<std::string> names = CommitNames();
    const Installer::ConflictResolution replace{Installer::ConflictResolution::kReplace, STL::String()};
    for (auto _ : state) {
        // Registering the files, creating them and opening them is preparation and stays out of
        // the time.
        state.PauseTiming();
        const std::string folder = MakeFolder("/dev/shm");
        const std::string root = Installer::ToInstallerPath(STL::String(folder.c_str())).c_str();
        Installer::ConflictManager manager;
        for (const std::string& name : names)
            manager.AddFileOptional(1, (root + "\\" + name).c_str(), Installer::UninstallInfo::Normal(), replace, false);
        Installer::ResultList results;
        manager.CreateAllObjects(results);
        // The operations take and close their working files before the commit.
        for (const std::string& name : names) {
            // Declared inside the loop so that each file object ends with its pass, instead of
            // 10,000 living until the commit.
            Installer::InstallerFile file;
            manager.OpenWorkingFile(1, (root + "\\" + name).c_str(), file);
        }
        state.ResumeTiming();
        if (!manager.ResolveConflicts(results)) state.SkipWithError("commit failed");
        state.PauseTiming();
        RemoveTree(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommitFiles);
}

void BM_CommitFilesBaseline(benchmark::State& state)
{
    const std::vector<std::string> names = CommitNames();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = MakeFolder("/dev/shm");
        std::vector<std::string> from, to;
        for (const std::string& name : names) {
            // The temporary name lies in the same folder as the final one, so each rename stays
            // within one file system and moves no data.
            from.push_back(folder + "/" + name + ".temp");
            to.push_back(folder + "/" + name);
            // A file that cannot be created is not reported here; its rename fails later and marks
            // the run as an error.
            const int fd = open(from.back().c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            if (fd >= 0) close(fd);
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < from.size(); ++i)
            if (rename(from[i].c_str(), to[i].c_str()) != 0) state.SkipWithError("rename failed");
        state.PauseTiming();
        RemoveTree(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCommitFiles);
}

}  // namespace

// None of the four asks for real time, so the library bases the items per second on the CPU time
// of the benchmark's thread.
BENCHMARK(BM_RegisterFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterFilesBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitFilesBaseline)->Unit(benchmark::kMillisecond);
