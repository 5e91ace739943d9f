// The job chains of the converters that hand their work to the job pools.
// Each builder opens input 0 where the converter located it, builds its
// chain in a graph of its own and queues it; the jobs outlive the call.
//
// 1. Every builder opens the located name (base path included; a plain
//    file when there is no archive), never the script's bare input path.
// 2. An input up to the job size limit is held in memory by its chain;
//    above it, one pass-through job streams it in 10 MiB pieces. The
//    archive copy falls back to that chain when the target is no archive,
//    the member cannot be copied block for block, or its stored bytes are
//    above the limit. The Ogg chain always decodes in memory.
// 3. The creation flags go to the target's compressor as the target's
//    ShouldCompress gave them; the Ogg chain adds 0x200.
// 4. A patch file up to 100 MiB is held in memory; a larger one that is
//    the only patch of its repack is streamed by one copy-patch job,
//    which installs only a patch that holds the whole new file. A chain
//    of patches always goes through the patch setup job, so none of them
//    is dropped.
// 5. Nothing is queued when a step fails; the graph is dropped with its
//    jobs.
// 6. A trace hook, set by developer tools, hears of every chain as it is
//    chosen: memory, stream, blockcopy, and direct for the converters that
//    write their item themselves.
#pragma once
#include <array>
#include <cstdint>
#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Engine/QPKFile.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class InstallerState;
class RepackTarget;

// A repack's inputs: path, channel and content digest (all zero: none).
struct RepackInputs {
    static constexpr int32_t kInputCount = 8;
    std::array<STL::String, kInputCount> path;
    std::array<uint32_t, kInputCount> channel{};
    std::array<ContentDigest, kInputCount> digest{};
};

// Where the item goes: the current target (not owned), "to" and "options".
struct RepackOutput {
    RepackTarget* target = nullptr;
    STL::String name;
    STL::String options;
};

// The announced size, a flag word no stage reads, the jobs' line and the
// repack's duration weight.
struct RepackProgress {
    uint32_t size = 0;
    uint32_t flags = 0;
    uint32_t line = 0;
    float weight = 0.0f;
};

// What the converter found: the archive that holds input 0 (null: a plain
// file on disk) and the name to open, base path included.
struct LocatedInput {
    Quarry::Archive* archive = nullptr;
    STL::String name;
};

// flags: the target's ShouldCompress(to, 1).
using ChainBuilder = InstallerResult (*)(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                         const RepackInputs& inputs, const RepackOutput& output,
                                         const RepackProgress& progress);

// Read, decompress when compressed, compress for an archive target, write;
// or one pass-through job above the job size limit.
InstallerResult BuildPassThroughChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackProgress& progress);
// Read, block entry, write: stored blocks copied as they are; otherwise
// the pass-through chain.
InstallerResult BuildQuarryCopyChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackProgress& progress);
// Read, decompress when compressed, Ogg to WAV, compress, write.
InstallerResult BuildOggChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                              const RepackInputs& inputs, const RepackOutput& output,
                              const RepackProgress& progress);

// A patch that holds the whole new file, applied in memory to an empty
// source; a patch file above 100 MiB is streamed by one copy-patch job.
InstallerResult BuildCopyPatchChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackProgress& progress);
// The first patch input (1 to 7) located on its channel, read, then a
// patch setup job that builds the rest of the chain; input 0 may be found
// nowhere. A single patch file above 100 MiB is streamed by one
// copy-patch job instead.
InstallerResult BuildPatchChain(const LocatedInput& located, uint32_t flags, InstallerState& state,
                                const RepackInputs& inputs, const RepackOutput& output,
                                const RepackProgress& progress);

// Told event "chain" with the item's name and "memory", "stream",
// "blockcopy" or "direct"; and "setup" with the item's name and
// "source|nosource patches=K" when a patch setup job completes its chain.
using ChainTraceHook = void (*)(const char* event, const char* name, const char* detail);
// Null turns the trace off (the default).
void SetChainTraceHook(ChainTraceHook hook);
// Call the hook when one is set.
void TraceChain(const char* name, const char* kind);
void TracePatchSetup(const char* name, bool readsSource, uint32_t patches);

}  // namespace Corvalde::Installer
