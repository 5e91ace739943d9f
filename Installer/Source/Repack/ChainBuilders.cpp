/*
 * Builds the job chains that bring one file into an output: each builder opens a member, picks a
 * route and queues the work, and the jobs do the rest. A Chain carries the folded result, the
 * graph and the number of the job to connect to next, and its steps are skipped after a failure.
 * Small members take read, decompress, convert, compress and write jobs; large ones go to a single
 * streaming job. A graph is submitted as the last step, so a chain that failed while being built
 * is dropped unsent. The trace hook is the only state kept between calls.
 */
#include "Repack/ChainBuilders.h"

#include <atomic>
#include <string>

#include "Engine/InstallerState.h"
#include "Engine/RepackTarget.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/Converter.h"
#include "Repack/CopyPatchJob.h"
#include "Repack/HQFileJobData.h"
#include "Repack/JobAdders.h"
#include "Repack/PassThroughJob.h"
#include "Repack/PatchSetupData.h"
#include "Repack/PatchSetupJob.h"

namespace Corvalde::Installer {

namespace {

// Reads return the member's bytes as they lie in the archive.
constexpr uint32_t kOpenStored = 0x400;
// The compressor encodes the item.
constexpr uint32_t kCompressItem = 0x200;

// Larger patch files are streamed by one job, never held whole.
constexpr uint64_t kLargestPatchInMemory = 104857600;

// Atomic, so the hook can be set or removed while other threads are building chains.
std::atomic<ChainTraceHook> traceHook{nullptr};

// One chain in the making: the working result, and the steps that run
// only while it is no failure.
struct Chain {
    // Steps add to this through FoldResult, so a mere message from an early step can remain while
    // later ones run.
    InstallerResult result;
    Jobs::JobGraph graph;
    int32_t last = 0;

    bool Going() const { return result.code <= kResultMessage; }
    template <class Step>
    void Then(Step step)
    {
        // step is not called at all after a failure, so it may rely on what the steps before it
        // produced.
        if (Going()) FoldResult(result, step());
    }
};

// The common beginning: the member opened for its stored bytes.
Jobs::RefPtr<HQFileJobData> OpenStored(const LocatedInput& located, const ContentDigest& digest,
                                       InstallerResult& result)
{
    // The file object comes back even when opening failed. Callers must look at the result before
    // they use its handle.
    Jobs::RefPtr<HQFileJobData> file(new HQFileJobData());
    result = QPKFile::OpenFromArchive(located.name.c_str(), digest, located.archive, kOpenStored,
                                      file->GetHandleSlot());
    return file;
}

// Read, decompress when the member is compressed: the decoded bytes are
// at last afterwards.
void AddDecodedBytes(Chain& chain, HQFileJobData* file, const LocatedInput& located, const ContentDigest& digest,
                     uint32_t line)
{
    chain.Then([&] { return AddReadJob(chain.graph, file, chain.last, line); });
    // The handle is read outside Then, so the member must be open when this is called; the
    // builders return early if it is not.
    if (QFileIsFileCompressed(file->GetHandle()) != 0)
        chain.Then([&] {
            return AddDecompressJob(chain.graph, located.name.c_str(), digest, located.archive, 1, chain.last, line);
        });
}

// Too large for memory: the file, opened again for its decoded bytes,
// goes to one streaming job.
InstallerResult EnqueueStreamed(Chain& chain, HQFileJobData* file, const char* name, const ContentDigest& digest,
                                Quarry::Archive* archive, Jobs::Job* streamer, InstallerState& state,
                                const RepackOutput& output)
{
    // Takes hold of the raw job at once, so it is released if the member cannot be opened again.
    Jobs::RefPtr<Jobs::Job> job(streamer);
    TraceChain(output.name.c_str(), "stream");
    // The open handle yields stored bytes, and its slot is used again for the second opening, so
    // it is closed first.
    file->Close();
    chain.result = QPKFile::OpenFromArchive(name, digest, archive, 0, file->GetHandleSlot());
    job->SetInput(0, file);
    // The job is queued alone, without the chain's graph, and only if the second opening worked.
    chain.Then([&] { return EnqueueJob(state, job); });
    return chain.result;
}

void AddWriteAndSubmit(Chain& chain, InstallerState& state, const LocatedInput& located, const RepackOutput& output,
                       const RepackProgress& progress)
{
    chain.Then([&] {
        return AddWriteJob(chain.graph, output.name.c_str(), located.name.c_str(), output.target,
                           output.options.c_str(), progress.weight, 1, chain.last, progress.line);
    });
    // Submitting is itself a guarded step: if the write job could not be added, no part of the
    // chain is queued.
    chain.Then([&] { return SubmitChain(state, chain.graph); });
}

// The member held in memory up to limit, decoded and passed through what
// middle adds, then compressed and written; above limit, the one job that
// makeStreamer makes streams it instead.
template <class MakeStreamer, class Middle>
InstallerResult BuildMemoryOrStream(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackProgress& progress, uint64_t limit, MakeStreamer makeStreamer,
                                    Middle middle)
{
    Chain chain;
    Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs.digest[0], chain.result);
    uint32_t size = 0;
    chain.Then([&] { return QPKFile::GetFileSize(size, file->GetHandle()); });
    // Checked here because the code below compares size and uses the handle outside Then.
    if (!chain.Going()) return chain.result;
    // A size equal to the limit still goes through memory: with 104857600, that many bytes are
    // held and one more is streamed. makeStreamer runs only here, so the memory route creates no
    // unused job.
    if (size > limit)
        return EnqueueStreamed(chain, file.Get(), located.name.c_str(), inputs.digest[0], located.archive,
                               makeStreamer(), state, output);
    TraceChain(output.name.c_str(), "memory");
    AddDecodedBytes(chain, file.Get(), located, inputs.digest[0], progress.line);
    // Runs between decoding and compression, so whatever middle adds works on decoded bytes and
    // leaves its own output at last.
    chain.Then([&] { return middle(chain); });
    chain.Then([&] { return AddCompressJob(chain.graph, output.target, size, flags, 1, chain.last, progress.line); });
    AddWriteAndSubmit(chain, state, located, output, progress);
    return chain.result;
}

}  // namespace

InstallerResult BuildPassThroughChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackProgress& progress)
{
    // The limit is the state's job size, and the middle step adds nothing: the decoded bytes go
    // straight to compression.
    return BuildMemoryOrStream(
        located, flags, state, inputs, output, progress, state.sizeLimitForJob,
        [&] {
            return new PassThroughJob(output.target, output.name.c_str(), located.name.c_str(),
                                      output.options.c_str(), progress.weight, progress.line);
        },
        [](Chain&) { return InstallerResult{}; });
}

InstallerResult BuildQuarryCopyChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackProgress& progress)
{
    {
        // The inner block ends the chain and its hold on the opened member before the fallback
        // opens the member again.
        Chain chain;
        Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs.digest[0], chain.result);
        if (!chain.Going()) return chain.result;
        Quarry::Archive* targetArchive = nullptr;
        // A failure here does not end the call: it just rules out the block copy, and the
        // pass-through chain starts with a fresh result.
        chain.Then([&] { return output.target->GetQPKArchive(&targetArchive); });
        // A stored form above the job size limit is streamed instead of
        // being held whole while it waits for the write worker.
        QFileHandle* handle = file->GetHandle();
        // The order matters: the archive pointer is tested before QFileCanCopyFileFast receives
        // it. The compressed size counts, since the stored bytes are what this route holds.
        if (chain.Going() && targetArchive != nullptr && QFileGetCompressedSize(handle) <= state.sizeLimitForJob &&
            QFileCanCopyFileFast(handle, targetArchive, flags, 0)) {
            TraceChain(output.name.c_str(), "blockcopy");
            chain.Then([&] { return AddReadJob(chain.graph, file.Get(), chain.last, progress.line); });
            // The block entry job needs both the member, for its handle, and the bytes just read,
            // which it gets through last.
            chain.Then([&] { return AddBlockEntryJob(chain.graph, file.Get(), 1, chain.last, progress.line); });
            AddWriteAndSubmit(chain, state, located, output, progress);
            return chain.result;
        }
    }
    // The member is opened anew; nothing found so far is kept.
    return BuildPassThroughChain(located, flags, state, inputs, output, progress);
}

InstallerResult BuildOggChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                              const RepackInputs& inputs, const RepackOutput& output,
                              const RepackProgress& progress)
{
    Chain chain;
    Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs.digest[0], chain.result);
    if (!chain.Going()) return chain.result;
    TraceChain(output.name.c_str(), "memory");
    // There is no size test and no streaming route here: the member is decoded in memory whatever
    // its size.
    AddDecodedBytes(chain, file.Get(), located, inputs.digest[0], progress.line);
    chain.Then([&] { return AddOggVorbisToWavJob(chain.graph, 0, chain.last, progress.line); });
    // The WAV's size is known only once it is decoded.
    chain.Then([&] {
        return AddCompressJob(chain.graph, output.target, 1, flags | kCompressItem, 1, chain.last, progress.line);
    });
    AddWriteAndSubmit(chain, state, located, output, progress);
    return chain.result;
}

InstallerResult BuildCopyPatchChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackProgress& progress)
{
    // Here the located member is the patch itself. The limit is the fixed one for patches, not the
    // state's job size, and the patch job is given the path of input 0.
    return BuildMemoryOrStream(
        located, flags, state, inputs, output, progress, kLargestPatchInMemory,
        [&] {
            return new CopyPatchJob(output.target, output.name.c_str(), located.name.c_str(), output.options.c_str(),
                                    progress.line);
        },
        [&](Chain& chain) { return AddPatchJob(chain.graph, chain.last, inputs.path[0].c_str(), progress.line); });
}

InstallerResult BuildPatchChain(const LocatedInput& located, uint32_t /*flags*/, InstallerState& state,
                                const RepackInputs& inputs, const RepackOutput& output,
                                const RepackProgress& progress)
{
    // Input 0 is passed over, and the first path after it that is not empty is the first patch.
    // With path 1 empty and path 2 set, k is 2.
    int32_t k = 1;
    while (k < RepackInputs::kInputCount && inputs.path[k].empty()) ++k;
    // Without a patch there is nothing to do: an empty result comes back and no job is queued.
    if (k == RepackInputs::kInputCount) return {};
    bool furtherPatches = false;
    for (int32_t i = k + 1; i < RepackInputs::kInputCount; ++i)
        furtherPatches = furtherPatches || !inputs.path[i].empty();
    LocatedInput patch;
    // located gives only the source's name in this builder; what is opened and read here is the
    // patch, looked up in the archive view of its own channel.
    InstallerResult found = LocateInput(inputs.path[k].c_str(), inputs.digest[k],
                                        state.GetArchiveView(static_cast<int32_t>(inputs.channel[k])), patch);
    if (IsFailure(found)) return found;
    Chain chain;
    chain.last = -1;
    Jobs::RefPtr<HQFileJobData> file = OpenStored(patch, inputs.digest[k], chain.result);
    if (!chain.Going()) return chain.result;
    // A chain goes through the setup job whatever its first patch's size,
    // so that no patch of it is left out.
    if (!furtherPatches && QFileGetFileSize(file->GetHandle()) > static_cast<int64_t>(kLargestPatchInMemory))
        return EnqueueStreamed(chain, file.Get(), patch.name.c_str(), inputs.digest[k], patch.archive,
                               new CopyPatchJob(output.target, output.name.c_str(), located.name.c_str(),
                                                output.options.c_str(), progress.line),
                               state, output);
    TraceChain(output.name.c_str(), "memory");
    Jobs::RefPtr<PatchSetupData> setup(new PatchSetupData());
    // The setup job runs after this call has returned, so it gets its whole task in this object:
    // the source's name, all inputs, the number of the first patch and the output.
    setup->sourceName = located.name;
    setup->channel = inputs.channel;
    setup->path = inputs.path;
    setup->digest = inputs.digest;
    setup->patchInput = static_cast<uint32_t>(k);
    setup->target = output.target;
    setup->name = output.name;
    setup->options = output.options;
    setup->weight = progress.weight;
    AddDecodedBytes(chain, file.Get(), patch, inputs.digest[k], progress.line);
    chain.Then([&] {
        Jobs::RefPtr<Jobs::Job> job(new PatchSetupJob(progress.line));
        // Input 1 is set by hand; the decoded patch arrives from the job at last through
        // ConnectToChain. No compress or write job is added here, which is why target, options and
        // weight travel in setup.
        job->SetInput(1, setup.Get());
        const int32_t index = chain.graph.AddJob(job);
        return ConnectToChain(chain.graph, index, 0, chain.last);
    });
    chain.Then([&] { return SubmitChain(state, chain.graph); });
    return chain.result;
}

void SetChainTraceHook(ChainTraceHook hook) { traceHook.store(hook); }

void TraceChain(const char* name, const char* kind)
{
    // The hook is loaded once and tested on that copy, so removing it at the same moment cannot
    // lead to a call through null.
    if (ChainTraceHook hook = traceHook.load()) hook("chain", name, kind);
}

void TracePatchSetup(const char* name, bool readsSource, uint32_t patches)
{
    ChainTraceHook hook = traceHook.load();
    // Leaving before the text is built keeps an untraced run free of the string work.
    if (hook == nullptr) return;
    const std::string detail = std::string(readsSource ? "source" : "nosource") + " patches=" + std::to_string(patches);
    // Two patches that read the source give "source patches=2". The text dies with this call, so a
    // hook that keeps it must copy it.
    hook("setup", name, detail.c_str());
}

}  // namespace Corvalde::Installer
