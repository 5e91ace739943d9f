// The "emptyfile" converter: an item of length 0, written through the
// current target at once, from no input.
#pragma once

#include "Repack/Converter.h"

namespace Corvalde::Installer {

class EmptyFileConverter : public Converter {
public:
    InstallerResult Repack(const RepackInputs& inputs, const RepackOutput& output,
                           const RepackProgress& progress) override;
    // Written on the install thread: the jobs are drained first.
    uint32_t GetJobSyncFlags() override { return kJobSyncBefore; }
    bool AcceptsInputCount(int32_t count) override { return count == 0; }
};

}  // namespace Corvalde::Installer
