// Lets a member's stored bytes pass unchanged into an archive target: the
// source member's handle is attached to its stored bytes, so the write job
// takes its block attributes (sizes, flags, file time, checksums) with
// them. Nothing is decoded; the job cannot fail on good inputs.
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

namespace Corvalde::Installer {

class BlockEntryJob : public InstallerJob {
public:
    explicit BlockEntryJob(uint32_t line) : InstallerJob(2, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kBlockEntry; }
};

}  // namespace Corvalde::Installer
