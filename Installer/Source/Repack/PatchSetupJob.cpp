/*
 * Builds the part of a patch chain that depends on the first patch's bytes. Execute adds stages to
 * a local job graph, and the index last follows the stage whose output the next one takes: old
 * file, patch jobs, compress, write. The helpers add one piece each and fold their results into
 * one, and the graph is submitted only at the end.
 */
#include "Repack/PatchSetupJob.h"

#include "Engine/InstallerState.h"
#include "Engine/QPKFile.h"
#include "Engine/RepackTarget.h"
#include "Quarry/QFileRead.h"
#include "Repack/ApplyPatch.h"
#include "Repack/ChainBuilders.h"
#include "Repack/Converter.h"
#include "Repack/HQFileJobData.h"
#include "Repack/JobAdders.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/PatchJob.h"
#include "Repack/PatchJobParams.h"
#include "Repack/PatchSetupData.h"

namespace Corvalde::Installer {

namespace {

// Reads return the member's bytes as they lie in the archive.
constexpr uint32_t kOpenStored = 0x400;

// A located member's read (and decompress) stages; pieceLast ends at the
// stage that gives its bytes.
InstallerResult AddMemberStages(Jobs::JobGraph& graph, const LocatedInput& found, const ContentDigest& digest,
                                int32_t& pieceLast, uint32_t line)
{
    // OpenFromArchive fills this object's handle slot, and the read job and the compression test
    // below both use that handle.
    Jobs::RefPtr<HQFileJobData> file(new HQFileJobData());
    InstallerResult result =
        QPKFile::OpenFromArchive(found.name.c_str(), digest, found.archive, kOpenStored, file->GetHandleSlot());
    if (IsFailure(result)) return result;
    FoldResult(result, AddReadJob(graph, file.Get(), pieceLast, line));
    // The member was opened for its stored bytes, so a compressed one needs a decompress job
    // behind the read; pieceLast then moves on to that job.
    if (result.code <= kResultMessage && QFileIsFileCompressed(file->GetHandle()) != 0)
        FoldResult(result, AddDecompressJob(graph, found.name.c_str(), digest, found.archive, 1, pieceLast, line));
    return result;
}

// The old file's read (and decompress) stages, when the patch needs them;
// last is then the stage that gives its bytes, otherwise it stays.
InstallerResult AddSourceFileStages(const ArchiveView& view, const char* inputPath, const ContentDigest& digest,
                                    Jobs::JobGraph& graph, int32_t& last, const void* patch, std::size_t patchSize,
                                    uint32_t line)
{
    // Success with last still at -1 is how the caller learns that no old file is read.
    if (!PatchNeedsSource(patch, patchSize)) return {};
    LocatedInput found;
    const InstallerResult located = LocateInput(inputPath, digest, view, found);
    if (IsFailure(located)) return located;
    return AddMemberStages(graph, found, digest, last, line);
}

// A patch job applying patch to last's output (to an empty source when
// last is -1); last becomes its index.
InstallerResult AddChainedPatchJob(Jobs::JobGraph& graph, int32_t& last, const char* name, ManagedBuffer<0>* patch,
                                   uint32_t line)
{
    const int32_t index = CreatePatchJob(graph, name, line);
    const Jobs::RefPtr<Jobs::Job> job = graph.GetJob(index);
    job->SetInput(1, patch);
    // Input 0 comes from the stage before, so this job cannot run until that stage has given its
    // bytes.
    if (last != -1) return ConnectToChain(graph, index, 0, last);
    // PatchJob refuses a null source, so the empty buffer has to be there. With no earlier stage
    // to connect to, last is set by hand.
    job->SetInput(0, new ManagedBuffer<0>());
    last = index;
    return {};
}

}  // namespace

// Inputs 0 and 1 stay unset here; the caller must set or connect both before the graph is
// submitted.
int32_t CreatePatchJob(Jobs::JobGraph& graph, const char* name, uint32_t line)
{
    Jobs::RefPtr<Jobs::Job> job(new PatchJob(line));
    Jobs::RefPtr<PatchJobParams> params(new PatchJobParams(name));
    job->SetInput(2, params.Get());
    return graph.AddJob(job);
}

bool PatchSetupJob::Execute()
{
    ManagedBuffer<0>* patch = InputAs<ManagedBuffer<0>>(0);
    PatchSetupData* setup = InputAs<PatchSetupData>(1);
    // patchInput indexes the eight-entry arrays and entry 0 is the old file, so 0 and 8 are both
    // refused.
    if (patch == nullptr || setup == nullptr || setup->target == nullptr || setup->patchInput < 1 ||
        setup->patchInput >= static_cast<uint32_t>(PatchSetupData::kInputCount)) {
        ReportStatus(MissingInput("PatchSetupJob::Execute"));
        return false;
    }
    // A failure of any step ends the job with a report, a warning too.
    const auto fail = [this](const InstallerResult& result) {
        ReportStatus(result);
        return false;
    };
    InstallerState& state = GetInstallerState();
    const uint32_t line = GetLine();
    Jobs::JobGraph graph;
    int32_t last = -1;
    InstallerResult result =
        AddSourceFileStages(state.GetArchiveView(static_cast<int32_t>(setup->channel[0])), setup->path[0].c_str(),
                            setup->digest[0], graph, last, patch->data, patch->size, line);
    if (result.code > kResultMessage) return fail(result);
    // Must be taken here: the next call moves last to the first patch job, and -1 is gone.
    const bool readsSource = last != -1;
    const uint32_t k = setup->patchInput;
    FoldResult(result, AddChainedPatchJob(graph, last, setup->path[k].c_str(), patch, line));
    uint32_t patches = 1;
    // With patchInput 1 and paths at 1, 2 and 4, the loop adds jobs for 2 and 4, passes over 3 and
    // leaves patches at 3.
    for (uint32_t i = k + 1; i < static_cast<uint32_t>(PatchSetupData::kInputCount); ++i) {
        if (setup->path[i].empty()) continue;
        LocatedInput found;
        FoldResult(result, LocateInput(setup->path[i].c_str(), setup->digest[i],
                                       state.GetArchiveView(static_cast<int32_t>(setup->channel[i])), found));
        if (result.code > kResultMessage) continue;
        // Starting at -1 gives this patch file a read branch of its own instead of queueing it
        // behind the previous patch job.
        int32_t pieceLast = -1;
        FoldResult(result, AddMemberStages(graph, found, setup->digest[i], pieceLast, line));
        if (result.code > kResultMessage) continue;
        const int32_t next = CreatePatchJob(graph, setup->path[i].c_str(), line);
        FoldResult(result, ConnectToChain(graph, next, 0, last));
        // The job joins two branches: input 0 is the previous patch's output, input 1 this patch
        // file's bytes. The first connection has already moved last to the new job, so the
        // following patch builds on it.
        if (result.code <= kResultMessage) FoldResult(result, ConnectToChain(graph, next, 1, pieceLast));
        ++patches;
    }
    if (result.code > kResultMessage) return fail(result);
    RepackTarget* target = setup->target;
    const uint32_t flags = target->ShouldCompress(setup->name.c_str(), 1);
    // The new file's size is known only once it is patched.
    FoldResult(result, AddCompressJob(graph, target, 1, flags, 1, last, line));
    if (result.code <= kResultMessage)
        FoldResult(result, AddWriteJob(graph, setup->name.c_str(), setup->sourceName.c_str(), target,
                                       setup->options.c_str(), setup->weight, 1, last, line));
    if (result.code > kResultMessage) return fail(result);
    TracePatchSetup(setup->name.c_str(), readsSource, patches);
    FoldResult(result, SubmitChain(state, graph));
    if (result.code > kResultMessage) return fail(result);
    return true;
}

}  // namespace Corvalde::Installer
