// The steps that every job chain is built from: each adds one job to a
// graph and connects the chain's last job to one of its inputs.
//
// 1. last is the index of the job whose output feeds the next stage; it
//    moves to the new job only when the connection was made.
// 2. A connection that cannot be made is noted as "Failed to connect
//    jobs" in the installer error log and gives code 3 with the install
//    failure text; the new job stays unconnected in the graph, which the
//    builder then drops with everything in it.
// 3. An open that fails (decompress, compress) adds no job and returns
//    the open's result.
// 4. Names are the located ones (base path included), so the jobs open
//    what the converter found.
#pragma once
#include <cstdint>
#include "Corvalde/Sys/Jobs.h"
#include "Engine/InstallerResult.h"
#include "Engine/QPKFile.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class HQFileJobData;
class InstallerState;
class RepackTarget;

// A ReadJob with input 0 = file; last = its index. No connection.
InstallerResult AddReadJob(Jobs::JobGraph& graph, HQFileJobData* file, int32_t& last, uint32_t line);
// Opens the member again, detached, into the new job's input 0.
InstallerResult AddDecompressJob(Jobs::JobGraph& graph, const char* name, const ContentDigest& digest,
                                 Quarry::Archive* archive, int32_t slot, int32_t& last, uint32_t line);
// A PatchJob applying last's output (the patch bytes) to an empty source.
InstallerResult AddPatchJob(Jobs::JobGraph& graph, int32_t& last, const char* name, uint32_t line);
InstallerResult AddOggVorbisToWavJob(Jobs::JobGraph& graph, int32_t slot, int32_t& last, uint32_t line);
// Nothing for a target that takes decoded data; otherwise a compressor of
// the target's archive, opened with flags as given, feeds input 0.
InstallerResult AddCompressJob(Jobs::JobGraph& graph, RepackTarget* target, uint32_t size, uint32_t flags,
                               int32_t slot, int32_t& last, uint32_t line);
// name is the item's ("to"), sourceName the located input's.
InstallerResult AddWriteJob(Jobs::JobGraph& graph, const char* name, const char* sourceName, RepackTarget* target,
                            const char* options, float weight, int32_t slot, int32_t& last, uint32_t line);
InstallerResult AddBlockEntryJob(Jobs::JobGraph& graph, HQFileJobData* file, int32_t slot, int32_t& last,
                                 uint32_t line);

// Connects last to (index, slot); on success last = index.
InstallerResult ConnectToChain(Jobs::JobGraph& graph, int32_t index, int32_t slot, int32_t& last);
// Hands a chain or one job to the installer job controller; a refusal is
// noted as "Failed to assign work order" and gives code 3.
InstallerResult SubmitChain(InstallerState& state, Jobs::JobGraph& graph);
InstallerResult EnqueueJob(InstallerState& state, const Jobs::RefPtr<Jobs::Job>& job);

// Tests only: nothing else can make a connection, a submission or an
// enqueue fail. Stays set until changed.
struct JobChainFaults {
    bool failConnect = false;
    bool failSubmit = false;
    bool failEnqueue = false;
};
void SetJobChainFaults(const JobChainFaults& faults);

}  // namespace Corvalde::Installer
