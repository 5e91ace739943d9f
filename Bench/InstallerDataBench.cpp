// Extracting the installer's data, against a baseline measured in the same
// run; "ratio" is the baseline time over ours, so 1.0 is as fast and the
// target is at least 0.6.
//
// ExtractAllInstallerData of 2,000 archived files of 64 KiB (in 20
// folders) into a tmpfs folder, against a loop of QFileLoadFile and
// write(2) over the same files into another tmpfs folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "App/InstallerDataFiles.h"
#include "Engine/QPKArchive.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "TestArchive.h"

namespace {

namespace fs = std::filesystem;
namespace Installer = Corvalde::Installer;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int kFolders = 20;
// Together the files hold 125 MiB, which the fixture builds in memory before archiving it.
constexpr std::size_t kFileSize = 64 * 1024;

// Spreads the files evenly, 100 to a folder: 23 gives "Data3\file23.bin". The backslash is the
// separator used in the archive, and Baseline turns it into a slash for the disk.
std::string Name(int i) { return "Data" + std::to_string(i % kFolders) + "\\file" + std::to_string(i) + ".bin"; }

// Owns a temporary folder holding the archive and, during the run, the output of both sides. The
// destructor removes it with everything inside.
class Fixture {
public:
    Fixture()
    {
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/databench.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer,
        // and the pattern holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        Installer::Testing::ArchiveContents files;
        for (int i = 0; i < kFiles; ++i) {
            std::string bytes(kFileSize, '\0');
            // Makes contents that vary by position and by file: byte 1 is 131 >> 3 = 16 in file 0
            // and 136 >> 3 = 17 in file 5.
            for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = char((at * 131 + std::size_t(i)) >> 3);
            files[Name(i)] = bytes;
        }
        if (!Installer::Testing::BuildTestArchive(root_ + "/data.qpk", files)) std::abort();
    }
    ~Fixture() { fs::remove_all(root_); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

bool Baseline(ArchiveHandle archive, const std::string& folder)
{
    // Also creates the target folder itself, which the caller does not do for this side.
    for (int f = 0; f < kFolders; ++f) fs::create_directories(folder + "/Data" + std::to_string(f));
    for (int i = 0; i < kFiles; ++i) {
        void* data = nullptr;
        uint64_t size = 0;
        if (!QFileLoadFile(archive, Name(i).c_str(), &data, &size, 0, 0)) return false;
        std::string path = folder + "/" + Name(i);
        for (char& c : path)
            if (c == '\\') c = '/';
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && write(fd, data, size) == ssize_t(size);
        if (fd >= 0) close(fd);
        // Unloads the buffer before looking at ok, so a failed write does not leak it.
        QFileUnloadFile(data);
        if (!ok) return false;
    }
    return true;
}

void BM_ExtractAllInstallerData(benchmark::State& state)
{
    // Static, so the archive is built once, outside the timed loop, and its folder lasts until the
    // program exits.
    static Fixture fixture;
    Installer::QPKArchive archive;
    if (archive.OpenFromFile((fixture.root() + "/data.qpk").c_str(), 2000, 0).code != 0) {
        state.SkipWithError("no archive");
        return;
    }
    double baseline = 0;
    double ours = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string base = fixture.root() + "/base" + std::to_string(round);
        // The increment sits on the second name, so both folders of a round carry the same number.
        const std::string out = fixture.root() + "/out" + std::to_string(round++);
        fs::create_directory(out);
        auto start = Clock::now();
        // A failure does not leave the body: the rest of the round, cleanup included, still runs,
        // and the library ends the loop at its next check.
        if (!Baseline(archive.GetHandle(), base)) state.SkipWithError("baseline failed");
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        if (Installer::DataFiles::ExtractAllInstallerData(out.c_str(), "").code > 2)
            state.SkipWithError("extraction failed");
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        // Pausing affects only the time the library reports; the ratio comes from the two sums
        // taken with Clock, which leave out the cleanup anyway.
        state.PauseTiming();
        fs::remove_all(base);
        fs::remove_all(out);
        Installer::DataFiles::FreeExtractionCache();
        state.ResumeTiming();
    }
    // Divides the totals of all rounds: 0.9 s of baseline against 1.2 s of extraction gives 0.75.
    state.counters["ratio"] = baseline / ours;
}
BENCHMARK(BM_ExtractAllInstallerData)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
