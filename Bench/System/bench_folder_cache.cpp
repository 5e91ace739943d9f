// The letter-case variant search of a name that is missing, in folders of
// 0 to 4,096 entries on tmpfs: answered from the inotify-kept cache, read
// with a fresh listing each time, and asked once per folder round a ring of
// more folders than the cache holds (a watch added, the folder read, the
// least recent folder's watch removed), which is what caching costs a
// folder that is asked about only once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/File/FolderCache.h"

namespace {

namespace Posix = Corvalde::File::Posix;

std::string MakeFolder(int entries)
{
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/corvalde-variant-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    for (int i = 0; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/Entry%05d.bin", i);
        const int fd = open((pattern + name).c_str(), O_CREAT | O_WRONLY, 0666);
        if (fd >= 0) close(fd);
    }
    return pattern;
}

bool Never(int64_t) { return false; }

void Miss(benchmark::State& state, bool cached)
{
    const std::string folder = MakeFolder(static_cast<int>(state.range(0)));
    if (folder.empty()) {
        state.SkipWithError("cannot make the folder");
        return;
    }
    const Posix::FileSystemFilter previous = Posix::SetFileSystemFilterForTesting(cached ? nullptr : Never);
    Posix::ResetFolderCacheForTesting();
    char out[NAME_MAX + 1];
    for (auto _ : state) {
        struct stat st;
        const bool found = stat(folder.c_str(), &st) == 0 && Posix::FindVariant(folder.c_str(), &st, "missing.bin", out);
        benchmark::DoNotOptimize(found);
    }
    Posix::SetFileSystemFilterForTesting(previous);
    Posix::ResetFolderCacheForTesting();
    std::filesystem::remove_all(folder);
}

void VariantMissCached(benchmark::State& state) { Miss(state, true); }
void VariantMissListed(benchmark::State& state) { Miss(state, false); }

void VariantMissOncePerFolder(benchmark::State& state)
{
    constexpr int kRing = 96;  // more than the cache's 64 folders
    std::vector<std::string> folders;
    for (int i = 0; i < kRing; ++i) folders.push_back(MakeFolder(static_cast<int>(state.range(0))));
    Posix::ResetFolderCacheForTesting();
    const uint64_t cachedBefore = Posix::GetFolderCacheCounters().cachedAnswers;
    char out[NAME_MAX + 1];
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& folder = folders[next++ % folders.size()];
        struct stat st;
        const bool found = stat(folder.c_str(), &st) == 0 && Posix::FindVariant(folder.c_str(), &st, "missing.bin", out);
        benchmark::DoNotOptimize(found);
    }
    if (Posix::GetFolderCacheCounters().cachedAnswers != cachedBefore) state.SkipWithError("a folder stayed cached");
    Posix::ResetFolderCacheForTesting();
    for (const std::string& folder : folders) std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(VariantMissCached)->Arg(0)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(VariantMissListed)->Arg(0)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(VariantMissOncePerFolder)->Arg(0)->Arg(4)->Arg(16)->Arg(64)->Arg(256);
