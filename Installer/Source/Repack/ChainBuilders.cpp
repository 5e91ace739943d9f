#include "Repack/ChainBuilders.h"

#include <atomic>

#include "Engine/InstallerState.h"
#include "Engine/RepackTarget.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/HQFileJobData.h"
#include "Repack/JobAdders.h"
#include "Repack/PassThroughJob.h"

namespace Corvalde::Installer {

namespace {

// Reads return the member's bytes as they lie in the archive.
constexpr uint32_t kOpenStored = 0x400;
// The compressor encodes the item.
constexpr uint32_t kCompressItem = 0x200;

std::atomic<ChainTraceHook> traceHook{nullptr};

// One chain in the making: the working result, and the steps that run
// only while it is no failure.
struct Chain {
    InstallerResult result;
    Jobs::JobGraph graph;
    int32_t last = 0;

    bool Going() const { return result.code <= kResultMessage; }
    template <class Step>
    void Then(Step step)
    {
        if (Going()) FoldResult(result, step());
    }
};

// The common beginning: the member opened for its stored bytes.
Jobs::RefPtr<HQFileJobData> OpenStored(const LocatedInput& located, const RepackInputs& inputs,
                                       InstallerResult& result)
{
    Jobs::RefPtr<HQFileJobData> file(new HQFileJobData());
    result = QPKFile::OpenFromArchive(located.name.c_str(), inputs.digest[0], located.archive, kOpenStored,
                                      file->GetHandleSlot());
    return file;
}

// Read, decompress when the member is compressed: the decoded bytes are
// at last afterwards.
void AddDecodedBytes(Chain& chain, HQFileJobData* file, const LocatedInput& located, const RepackInputs& inputs,
                     uint32_t line)
{
    chain.Then([&] { return AddReadJob(chain.graph, file, chain.last, line); });
    if (QFileIsFileCompressed(file->GetHandle()) != 0)
        chain.Then([&] {
            return AddDecompressJob(chain.graph, located.name.c_str(), inputs.digest[0], located.archive, 1,
                                    chain.last, line);
        });
}

void AddWriteAndSubmit(Chain& chain, InstallerState& state, const LocatedInput& located, const RepackOutput& output,
                       const RepackProgress& progress)
{
    chain.Then([&] {
        return AddWriteJob(chain.graph, output.name.c_str(), located.name.c_str(), output.target,
                           output.options.c_str(), progress.weight, 1, chain.last, progress.line);
    });
    chain.Then([&] { return SubmitChain(state, chain.graph); });
}

}  // namespace

InstallerResult BuildPassThroughChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackProgress& progress)
{
    Chain chain;
    Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs, chain.result);
    uint32_t size = 0;
    chain.Then([&] { return QPKFile::GetFileSize(size, file->GetHandle()); });
    if (!chain.Going()) return chain.result;
    if (size > state.sizeLimitForJob) {
        // Too large for memory: one job streams the decoded bytes.
        TraceChain(output.name.c_str(), "stream");
        file->Close();
        chain.result =
            QPKFile::OpenFromArchive(located.name.c_str(), inputs.digest[0], located.archive, 0, file->GetHandleSlot());
        Jobs::RefPtr<Jobs::Job> job(new PassThroughJob(output.target, output.name.c_str(), located.name.c_str(),
                                                       output.options.c_str(), progress.weight, progress.line));
        job->SetInput(0, file.Get());
        chain.Then([&] { return EnqueueJob(state, job); });
        return chain.result;
    }
    TraceChain(output.name.c_str(), "memory");
    AddDecodedBytes(chain, file.Get(), located, inputs, progress.line);
    chain.Then([&] { return AddCompressJob(chain.graph, output.target, size, flags, 1, chain.last, progress.line); });
    AddWriteAndSubmit(chain, state, located, output, progress);
    return chain.result;
}

InstallerResult BuildQuarryCopyChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackProgress& progress)
{
    {
        Chain chain;
        Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs, chain.result);
        if (!chain.Going()) return chain.result;
        Quarry::Archive* targetArchive = nullptr;
        chain.Then([&] { return output.target->GetQPKArchive(&targetArchive); });
        // A stored form above the job size limit is streamed instead of
        // being held whole while it waits for the write worker.
        QFileHandle* handle = file->GetHandle();
        if (chain.Going() && targetArchive != nullptr && QFileGetCompressedSize(handle) <= state.sizeLimitForJob &&
            QFileCanCopyFileFast(handle, targetArchive, flags, 0)) {
            TraceChain(output.name.c_str(), "blockcopy");
            chain.Then([&] { return AddReadJob(chain.graph, file.Get(), chain.last, progress.line); });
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
    Jobs::RefPtr<HQFileJobData> file = OpenStored(located, inputs, chain.result);
    if (!chain.Going()) return chain.result;
    TraceChain(output.name.c_str(), "memory");
    AddDecodedBytes(chain, file.Get(), located, inputs, progress.line);
    chain.Then([&] { return AddOggVorbisToWavJob(chain.graph, 0, chain.last, progress.line); });
    // The WAV's size is known only once it is decoded.
    chain.Then([&] {
        return AddCompressJob(chain.graph, output.target, 1, flags | kCompressItem, 1, chain.last, progress.line);
    });
    AddWriteAndSubmit(chain, state, located, output, progress);
    return chain.result;
}

void SetChainTraceHook(ChainTraceHook hook) { traceHook.store(hook); }

void TraceChain(const char* name, const char* kind)
{
    if (ChainTraceHook hook = traceHook.load()) hook(name, kind);
}

}  // namespace Corvalde::Installer
