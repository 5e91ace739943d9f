/*
 * Builds job chains one stage at a time and hands them to the job controller. An adder creates a
 * job, sets the inputs known up front and links the output of last to a given slot; last then
 * names the new job, so adders are called in the order in which the data flows, beginning with
 * AddReadJob. Failures of linking and queueing meet in ChainFailure, which logs the step and
 * returns one common error. Three process-wide flags can force those failures.
 */
#include "Repack/JobAdders.h"

#include <atomic>

#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Repack/BlockEntryJob.h"
#include "Repack/CompressJob.h"
#include "Repack/DecompressJob.h"
#include "Repack/HQFileJobData.h"
#include "Repack/InstallerErrorsLog.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/OggVorbisToWavJob.h"
#include "Repack/PatchSetupJob.h"
#include "Repack/ReadJob.h"
#include "Repack/RepackTargetData.h"
#include "Repack/WriteJob.h"

namespace Corvalde::Installer {

namespace {

std::atomic<bool> failConnect{false};
std::atomic<bool> failSubmit{false};
std::atomic<bool> failEnqueue{false};

// The texts name no file: the error log says which step failed.
InstallerResult ChainFailure(const char* logLine)
{
    AppendInstallerErrorsLog(logLine);
    return InstallerResult{kResultError, FormatLocalizedMessage("{InstallFailed} {ContactTechSupport}")};
}

// Adds job and connects last to its slot.
InstallerResult AddConnected(Jobs::JobGraph& graph, Jobs::Job* job, int32_t slot, int32_t& last)
{
    // The graph gets a reference of its own, so job may be freshly made or already held by the
    // caller's RefPtr.
    const int32_t index = graph.AddJob(Jobs::RefPtr<Jobs::Job>(job));
    return ConnectToChain(graph, index, slot, last);
}

}  // namespace

InstallerResult ConnectToChain(Jobs::JobGraph& graph, int32_t index, int32_t slot, int32_t& last)
{
    // On a forced or real failure last keeps its old index, so it still names the last linked job.
    if (failConnect.load() || !graph.AddConnection(last, index, slot)) return ChainFailure("Failed to connect jobs");
    last = index;
    return {};
}

InstallerResult SubmitChain(InstallerState& state, Jobs::JobGraph& graph)
{
    if (failSubmit.load() || !state.GetJobController().Submit(graph)) return ChainFailure("Failed to assign work order");
    return {};
}

InstallerResult EnqueueJob(InstallerState& state, const Jobs::RefPtr<Jobs::Job>& job)
{
    if (failEnqueue.load() || !state.GetJobController().Enqueue(job))
        return ChainFailure("Failed to assign work order");
    return {};
}

void SetJobChainFaults(const JobChainFaults& faults)
{
    failConnect.store(faults.failConnect);
    failSubmit.store(faults.failSubmit);
    failEnqueue.store(faults.failEnqueue);
}

InstallerResult AddReadJob(Jobs::JobGraph& graph, HQFileJobData* file, int32_t& last, uint32_t line)
{
    Jobs::RefPtr<Jobs::Job> job(new ReadJob(line));
    job->SetInput(0, file);
    // The head of a chain has nothing to connect to, so last is overwritten without being read.
    last = graph.AddJob(job);
    return {};
}

InstallerResult AddDecompressJob(Jobs::JobGraph& graph, const char* name, const ContentDigest& digest,
                                 Quarry::Archive* archive, int32_t slot, int32_t& last, uint32_t line)
{
    // Held by a RefPtr from the start: if the open fails, the early return frees the record and
    // closes any handle it received.
    Jobs::RefPtr<HQFileJobData> detached(new HQFileJobData());
    InstallerResult result =
        QPKFile::OpenFromArchiveDetached(name, digest, archive, 0, detached->GetHandleSlot());
    if (IsFailure(result)) return result;
    Jobs::RefPtr<Jobs::Job> job(new DecompressJob(line));
    job->SetInput(0, detached.Get());
    // A result of the open that is no failure is folded with the connection's instead of being
    // overwritten.
    FoldResult(result, AddConnected(graph, job.Get(), slot, last));
    return result;
}

InstallerResult AddOggVorbisToWavJob(Jobs::JobGraph& graph, int32_t slot, int32_t& last, uint32_t line)
{
    return AddConnected(graph, new OggVorbisToWavJob(line), slot, last);
}

InstallerResult AddPatchJob(Jobs::JobGraph& graph, int32_t& last, const char* name, uint32_t line)
{
    const int32_t index = CreatePatchJob(graph, name, line);
    // The source in slot 0 is a real buffer of size 0, not a null input; the patch bytes use slot
    // 1.
    graph.GetJob(index)->SetInput(0, new ManagedBuffer<0>());
    return ConnectToChain(graph, index, 1, last);
}

InstallerResult AddCompressJob(Jobs::JobGraph& graph, RepackTarget* target, uint32_t size, uint32_t flags,
                               int32_t slot, int32_t& last, uint32_t line)
{
    // Success without a job: last stays put, so a write job added next is fed by the decoded data
    // directly.
    if (!target->TakesCompressedData()) return {};
    Jobs::RefPtr<HQFileJobData> compressor(new HQFileJobData());
    InstallerResult result = target->OpenCompressor(size, flags, compressor->GetHandleSlot());
    if (IsFailure(result)) return result;
    Jobs::RefPtr<Jobs::Job> job(new CompressJob(line));
    job->SetInput(0, compressor.Get());
    FoldResult(result, AddConnected(graph, job.Get(), slot, last));
    return result;
}

InstallerResult AddWriteJob(Jobs::JobGraph& graph, const char* name, const char* sourceName, RepackTarget* target,
                            const char* options, float weight, int32_t slot, int32_t& last, uint32_t line)
{
    Jobs::RefPtr<Jobs::Job> job(new WriteJob(name, sourceName, options, line, weight));
    // Slot 0 is taken by the target, so slot must name another input for the data.
    job->SetInput(0, new RepackTargetData(target));
    return AddConnected(graph, job.Get(), slot, last);
}

InstallerResult AddBlockEntryJob(Jobs::JobGraph& graph, HQFileJobData* file, int32_t slot, int32_t& last,
                                 uint32_t line)
{
    Jobs::RefPtr<Jobs::Job> job(new BlockEntryJob(line));
    job->SetInput(0, file);
    return AddConnected(graph, job.Get(), slot, last);
}

}  // namespace Corvalde::Installer
