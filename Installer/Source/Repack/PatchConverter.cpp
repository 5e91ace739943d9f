/*
 * Runs the repack through the patch chain builder, telling RepackThroughJobs that a missing input
 * 0 is allowed.
 */
#include "Repack/PatchConverter.h"

namespace Corvalde::Installer {

InstallerResult PatchConverter::Repack(const RepackInputs& inputs, const RepackOutput& output,
                                       const RepackProgress& progress)
{
    return RepackThroughJobs(BuildPatchChain, inputs, output, progress, MissingInput0::kAllowed);
}

}  // namespace Corvalde::Installer
