/*
 * Runs a repack by handing the copy-patch chain's builder to the shared job runner, with the
 * caller's arguments unchanged.
 */
#include "Repack/CopyPatchConverter.h"

namespace Corvalde::Installer {

InstallerResult CopyPatchConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                           const RepackProgress& progress)
{
    return RepackThroughJobs(BuildCopyPatchChain, inputs, output, progress);
}

}  // namespace Corvalde::Installer
