// repacktool pools [--cpu-workers N]
//
// Configures the installer's job controller as an install run does (with N
// CPU workers; 0 or none: from the processor count) and prints what the
// controller really made: "read=R cpu=C write=W", the worker threads of
// each pool, then one line per job type code, "CODE POOL", with " inline"
// when a job of that type ran on the dispatching thread rather than on a
// worker. Both are found with probe jobs: one job per type shows where the
// controller queues it, and jobs that wait until released fill a pool's
// threads, so that the count is what the pool runs at once.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Corvalde/Sys/Jobs.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerState.h"
#include "Repack/JobTypes.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;
namespace Jobs = Corvalde::Jobs;
namespace Types = Corvalde::Installer::JobTypes;

// Holds the probes that fill a pool until it is opened.
class Gate {
public:
    void Close()
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> hold(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> hold(mutex);
        opened.wait(hold, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
};

class ProbeJob : public Jobs::Job {
public:
    ProbeJob(uint32_t type, bool inlineRun, Gate& gate) : Job(0), type(type), gate(gate)
    {
        SetRunInline(inlineRun);
    }
    bool Execute() override
    {
        ranOn = std::this_thread::get_id();
        gate.Pass();
        return true;
    }
    uint32_t GetType() override { return type; }

    std::thread::id ranOn;

private:
    uint32_t type;
    Gate& gate;
};

void Drain(Installer::InstallerJobController& controller)
{
    while (controller.Update()) controller.WaitForFinished(10);
}

// The pool that queues a job of type; -1 when none took it.
int64_t PoolOf(Installer::InstallerJobController& controller, const Jobs::RefPtr<Jobs::Job>& probe)
{
    if (!controller.Enqueue(probe)) return -1;
    for (uint32_t pool = 0; pool < controller.GetPoolCount(); ++pool)
        if (controller.GetPendingCount(pool) != 0) return pool;
    return -1;
}

// Starts waiting probes in the pool until it refuses one; the probes it
// runs at once are its threads.
uint32_t ThreadsOf(Installer::InstallerJobController& controller, uint32_t pool, uint32_t type, Gate& gate)
{
    constexpr uint32_t kMostProbes = 4096;
    gate.Close();
    for (uint32_t probes = 0; probes < kMostProbes && controller.GetPendingCount(pool) == 0; ++probes) {
        controller.Enqueue(Jobs::RefPtr<Jobs::Job>(new ProbeJob(type, false, gate)));
        controller.Update();
    }
    const uint32_t threads = controller.GetRunningCount(pool);
    gate.Open();
    Drain(controller);
    return threads;
}

int PoolsGroup(const Arguments& args)
{
    const char* const usage = "pools [--cpu-workers N]";
    Options options(args, 0, {"--cpu-workers"});
    uint64_t workers = 0;
    if (!options.ok() || !options.positional().empty() || !options.GetUnsigned("--cpu-workers", workers, 0) ||
        workers > 1024)
        return Usage("%s (N at most 1024)", usage);

    Installer::InstallerJobController& controller = Installer::GetInstallerState().GetJobController();
    controller.SetCpuWorkerCount(static_cast<uint32_t>(workers));
    controller.ConfigureJobQueues();
    Gate gate;
    const uint32_t readThreads = ThreadsOf(controller, controller.GetReadPool(), Types::kRead, gate);
    const uint32_t cpuThreads = ThreadsOf(controller, controller.GetCpuPool(), Types::kDecompress, gate);
    const uint32_t writeThreads = ThreadsOf(controller, controller.GetWritePool(), Types::kWrite, gate);
    std::printf("read=%u cpu=%u write=%u\n", readThreads, cpuThreads, writeThreads);

    // The patch setup job is the one kind that runs inline.
    static const uint32_t kTypes[] = {Types::kRead,         Types::kDecompress, Types::kOggVorbisToWav,
                                      Types::kPatch,        Types::kCompress,   Types::kBlockEntry,
                                      Types::kWrite,        Types::kPassThrough, Types::kCopyPatch,
                                      Types::kPatchSetup};
    bool ok = true;
    for (const uint32_t type : kTypes) {
        Jobs::RefPtr<ProbeJob> probe(new ProbeJob(type, type == Types::kPatchSetup, gate));
        const int64_t pool = PoolOf(controller, Jobs::RefPtr<Jobs::Job>(probe.Get()));
        Drain(controller);
        char text[8];
        Jobs::TypeText(type, text);
        if (pool < 0) {
            std::printf("%s none\n", text);
            ok = false;
            continue;
        }
        std::printf("%s %lld%s\n", text, static_cast<long long>(pool),
                    probe->ranOn == std::this_thread::get_id() ? " inline" : "");
    }
    return ok ? kOk : kFailed;
}

}  // namespace

TOOL_GROUP("pools", "configure the job controller and show its pools and type routing (pools [--cpu-workers N])",
           PoolsGroup);

}  // namespace Toolframe
