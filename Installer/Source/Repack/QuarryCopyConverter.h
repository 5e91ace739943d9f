// The "qpkcopy" converter: an archive member copied into the target archive
// block for block, without decoding; the pass-through chain where that
// cannot be done.
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class QuarryCopyConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    uint32_t GetJobSyncFlags() override { return kJobSyncNone; }
    float GetDurationFactor() override { return 0.2f; }
};

}  // namespace Corvalde::Installer
