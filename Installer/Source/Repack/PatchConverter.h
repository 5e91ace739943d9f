// The "patch" converter: input 0 is the old file, inputs 1 to 7 the
// patches applied one after another (the patch chain). Input 0 may exist
// nowhere: it is looked for only when the first patch needs it.
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class PatchConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    uint32_t GetJobSyncFlags() override { return kJobSyncNone; }
    float GetDurationFactor() override { return 1.5f; }
    bool AcceptsInputCount(int32_t count) override { return count > 1; }
};

}  // namespace Corvalde::Installer
