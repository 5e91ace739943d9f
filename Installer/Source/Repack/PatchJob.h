// Applies one patch in memory: input 0 is the old file's bytes (an empty
// buffer when the patch holds the whole new file), input 1 the patch's
// bytes, input 2 the PatchJobParams. The output is the new file's bytes.
// Results with a code of 1 or 2 are not passed on; a failure is reported
// with ApplyPatch's text.
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class PatchJob : public InstallerJob {
public:
    explicit PatchJob(uint32_t line) : InstallerJob(3, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kPatch; }
};

}  // namespace Corvalde::Installer
