// The "copypatch" converter: input 0 is a patch that holds the whole new
// file (the copy-patch chain).
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class CopyPatchConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    uint32_t GetJobSyncFlags() override { return kJobSyncNone; }
};

}  // namespace Corvalde::Installer
