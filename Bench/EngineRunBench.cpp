// The engine's run against plain baselines, in one run.
// Targets: draining 100,000 trivial jobs of the CPU pool, each pushing one
// code-1 status, through InstallerEngine::WaitForJobs reaches at least
// 0.8 x a loop of JobController::Update that empties the status queue
// without sleeping; installing 2,000 files of 4 KiB with test_file elements
// into a tmpfs folder through the whole engine (parse to commit, headless
// bridge) reaches at least 0.6 x writing the same files under temporary
// names made with O_EXCL and renaming them into place; and 20,000 such files
// reach at least 0.6 x the files per second of tar -xf extracting the same
// files, spawned in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Corvalde/Sys/Jobs.h"
#include "Corvalde/Sys/Log.h"
#include "Engine/HeadlessBridge.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "BenchProcess.h"
#include "HeadlessRun.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace Jobs = Corvalde::Jobs;
using BenchProcess::MakeFolder;
using BenchProcess::RemoveTree;
using BenchProcess::Spawn;
using BenchProcess::TmpfsBase;

// Both drain benchmarks queue this many jobs per iteration, and the baseline also checks its count
// of statuses against it.
constexpr int kJobs = 100000;
constexpr int kFiles = 2000;
constexpr int kManyFiles = 20000;
constexpr int kFileSize = 4096;


// The smallest job that still leaves a trace: its only work is one push to the shared status
// queue, so the drain benchmarks measure queueing and collecting rather than the jobs.
class StatusJob : public Jobs::Job {
public:
    StatusJob() : Job(0) {}
    uint32_t GetType() override { return Jobs::MakeType("dcmp"); }
    bool Execute() override
    {
        Installer::GetInstallerState().statusQueue.Push(Installer::InstallerStatus{Installer::kResultMessage, {}});
        return true;
    }
};

// Both drain benchmarks get the shared controller here, so its queues are configured before the
// first Enqueue.
Installer::InstallerJobController& Controller()
{
    Installer::InstallerJobController& controller = Installer::GetInstallerState().GetJobController();
    controller.ConfigureJobQueues();
    return controller;
}

// Stops at the first refused job and returns false; jobs accepted before that stay queued. Both
// drain benchmarks call it inside the timed loop, so the cost of queueing counts on both sides.
bool QueueJobs(Installer::InstallerJobController& controller)
{
    for (int i = 0; i < kJobs; ++i)
        if (!controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new StatusJob))) return false;
    return true;
}

void BM_JobDrain(benchmark::State& state)
{
    // Reset comes before Controller(), so the queues are configured on the state that the reset
    // leaves behind.
    Installer::InstallerEngine::Reset();
    Installer::InstallerJobController& controller = Controller();
    for (auto _ : state) {
        if (!QueueJobs(controller)) {
            state.SkipWithError("cannot queue");
            return;
        }
        const Installer::InstallerResult result = Installer::InstallerEngine::WaitForJobs(false);
        // The jobs push nothing but kResultMessage, so another code means the wait did not pass
        // their statuses on.
        if (result.code != Installer::kResultMessage) {
            state.SkipWithError("the drain did not report the jobs' statuses");
            return;
        }
        // Statuses folded in after the last Update: none may be left.
        Installer::InstallerStatus left;
        // One successful pop is enough to prove that something was left behind.
        if (Installer::GetInstallerState().statusQueue.TryPop(left)) {
            state.SkipWithError("statuses left in the queue");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_JobDrainBaseline(benchmark::State& state)
{
    Installer::InstallerJobController& controller = Controller();
    Installer::StatusQueue& queue = Installer::GetInstallerState().statusQueue;
    for (auto _ : state) {
        if (!QueueJobs(controller)) {
            state.SkipWithError("cannot queue");
            return;
        }
        Installer::InstallerStatus status;
        int popped = 0;
        // Polls without sleeping: each pass runs Update and then empties the queue, including the
        // pass in which Update returns false. One more drain follows the loop before the count is
        // checked.
        for (bool busy = true; busy;) {
            busy = controller.Update();
            while (queue.TryPop(status)) ++popped;
        }
        while (queue.TryPop(status)) ++popped;
        // An exact match is required, so a missing status and a surplus one both fail the run.
        if (popped != kJobs) {
            state.SkipWithError("statuses lost");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

// Pads to five digits, so 7 gives "File00007.bin" and the highest index used, 19999, gives
// "File19999.bin". Names are thus 13 characters long and fit the buffer. The script, the plain
// baseline and the tar all take their names from here.
std::string FileName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "File%05d.bin", i);
    return name;
}

// Returns the script's path, or an empty string on failure. The braces and the backslash in each
// path are written as they are, giving for example {OriginalInstallPath}\File00000.bin, and the
// token is left for the engine to expand.
std::string WriteScript(const std::string& folder, int files)
{
    const std::string path = folder + "/InstallerFileList.xml";
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return {};
    std::fprintf(out, "<then>\n<test_pass/>\n");
    for (int i = 0; i < files; ++i)
        std::fprintf(out, "<test_file path=\"{OriginalInstallPath}\\%s\" size=\"%d\"/>\n", FileName(i).c_str(),
                     kFileSize);
    std::fprintf(out, "</then>\n");
    // Closing writes out what is still buffered, so a full disk may only show up here; the path is
    // returned only if that succeeds.
    return std::fclose(out) == 0 ? path : std::string();
}

void BM_WholeRun(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    const std::string base = TmpfsBase();
    const std::string scripts = MakeFolder(base, "engine-run-script");
    // The check for an empty folder name keeps WriteScript from building a path directly under the
    // root directory.
    const std::string script = scripts.empty() ? std::string() : WriteScript(scripts, files);
    if (script.empty()) {
        state.SkipWithError("cannot write the script");
        return;
    }
    // The run's log goes beside the script, not beside the program.
    Corvalde::Log::SetChannelOption(0, Corvalde::Log::kDirectory, (scripts + "/").c_str());
    Installer::HeadlessBridge bridge;
    // The bridge is a local object registered globally, so the previous one must be put back
    // before this function returns, or the global pointer would dangle.
    Installer::MainThreadBridge* const previous = Installer::SetMainThreadBridge(&bridge);
    for (auto _ : state) {
        // Making and removing the target folder is kept out of the timing; parsing the script is
        // not, since the run receives only its path.
        state.PauseTiming();
        const std::string target = MakeFolder(base, "engine-run-target");
        state.ResumeTiming();
        const auto outcome = Installer::Testing::RunHeadlessInstallation(bridge, script.c_str(), target.c_str(), "");
        state.PauseTiming();
        RemoveTree(target);
        state.ResumeTiming();
        // Tested after the target is removed, so a failed run leaves no files behind. It leaves by
        // break rather than return because the bridge, the log option and the script folder are
        // still to be restored or removed below.
        if (outcome != Installer::Testing::RunOutcome::kSuccess) {
            state.SkipWithError("the installation failed");
            break;
        }
    }
    Installer::SetMainThreadBridge(previous);
    // The order matters: the log is flushed while its folder still exists, and the directory
    // option is withdrawn before that folder is deleted.
    Corvalde::Log::Flush(0);
    Corvalde::Log::SetChannelOption(0, Corvalde::Log::kDirectory, nullptr);
    RemoveTree(scripts);
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_WholeRunBaseline(benchmark::State& state)
{
    const std::string base = TmpfsBase();
    const std::vector<char> data(kFileSize, 'a');
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = MakeFolder(base, "engine-run-baseline");
        state.ResumeTiming();
        bool ok = !target.empty();
        // Stops at the first file that fails, since ok is part of the loop condition.
        for (int i = 0; ok && i < kFiles; ++i) {
            const std::string final = target + "/" + FileName(i);
            const std::string temporary = final + ".temp";
            // O_EXCL refuses an existing temporary name. None can be in the way, because each
            // iteration writes into a new folder and the names differ by index.
            const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
            ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            // close stands to the left of && so that the descriptor is released even after a
            // failed or short write; the rename below then happens only if everything before it
            // succeeded.
            if (fd >= 0) ok = ::close(fd) == 0 && ok;
            ok = ok && ::rename(temporary.c_str(), final.c_str()) == 0;
        }
        state.PauseTiming();
        RemoveTree(target);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the baseline could not write");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}


// The files test_file writes, in a tar made by tar itself.
std::string MakeTar(const std::string& folder, int files)
{
    const std::string tree = folder + "/tree";
    if (::mkdir(tree.c_str(), 0777) != 0) return {};
    std::vector<char> data(kFileSize);
    // Repeats the alphabet: byte 25 is 'z', byte 26 is 'a' again, and the last byte, 4095, is 'n'.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    for (int i = 0; i < files; ++i) {
        const std::string path = tree + "/" + FileName(i);
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (fd >= 0) ::close(fd);
        if (!ok) return {};
    }
    const std::string archive = folder + "/files.tar";
    // With -C and "." the members are stored relative to the tree, so extraction puts the files
    // directly into the target and not into a subfolder.
    return Spawn({"tar", "-cf", archive, "-C", tree, "."}) ? archive : std::string();
}

// tar -xf of the same files into an empty tmpfs folder, process start and
// exit included, as the engine's run includes its own start.
void BM_WholeRunTar(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    const std::string base = TmpfsBase();
    const std::string folder = MakeFolder(base, "engine-run-tar");
    // The archive is made once, before the loop, so only extraction is timed.
    const std::string archive = folder.empty() ? std::string() : MakeTar(folder, files);
    if (archive.empty()) {
        state.SkipWithError("cannot make the tar");
        RemoveTree(folder);
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = MakeFolder(base, "engine-run-tar-target");
        state.ResumeTiming();
        const bool ok = !target.empty() && Spawn({"tar", "-xf", archive, "-C", target});
        state.PauseTiming();
        RemoveTree(target);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("tar -xf failed");
            break;
        }
    }
    RemoveTree(folder);
    state.SetItemsProcessed(state.iterations() * files);
}

}  // namespace

// Real time is used throughout because the work also happens on pool threads and in a child
// process, which the main thread's CPU time would not show.
BENCHMARK(BM_JobDrain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobDrainBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
// The run with 2,000 files compares with BM_WholeRunBaseline, the one with 20,000 with
// BM_WholeRunTar.
BENCHMARK(BM_WholeRun)->Arg(kFiles)->Arg(kManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeRunTar)->Arg(kManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeRunBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
