// Completes a patch chain once its first patch file has been read: asks
// whether that patch needs the old file, then builds the rest of the chain
// (the old file's stages when needed, each further patch's read and patch
// job, compress and write) and submits it.
//
// 1. Runs inline on the thread that dispatches the jobs, the install
//    thread, so the archive views it reads are the ones its repack saw:
//    every other operation drains the jobs before it changes a stack.
// 2. The old file is located on its channel only when the first patch
//    needs it; a patch that holds the whole new file gets an empty source.
// 3. Every further patch input (in order, empty paths skipped) is located
//    on its own channel, also after an earlier one failed, and patches the
//    previous patch job's output.
// 4. Nothing is submitted when a step fails; the job then reports the
//    result it ends with, a warning too, so an item is never left out
//    without a word.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Jobs.h"
#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class PatchSetupJob : public InstallerJob {
public:
    // Input 0: the first patch file's bytes; input 1: PatchSetupData.
    explicit PatchSetupJob(uint32_t line) : InstallerJob(2, line) { SetRunInline(true); }

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kPatchSetup; }
};

// A patch job with input 2 = PatchJobParams {name}; its index.
int32_t CreatePatchJob(Jobs::JobGraph& graph, const char* name, uint32_t line);

}  // namespace Corvalde::Installer
