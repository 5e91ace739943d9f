// The "raw" converter: the input's data as it is, through the pass-through
// chain (in memory, or streamed by one job above the job size limit).
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class PassthroughConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    uint32_t GetJobSyncFlags() override { return kJobSyncNone; }
};

}  // namespace Corvalde::Installer
