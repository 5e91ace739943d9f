/*
 * Hands the whole repack to RepackThroughJobs with the pass-through chain builder and returns its
 * result.
 */
#include "Repack/PassthroughConverter.h"

namespace Corvalde::Installer {

InstallerResult PassthroughConverter::Repack(const RepackInputs& inputs, const RepackOutput& output, const RepackProgress& progress)
{
    return RepackThroughJobs(BuildPassThroughChain, inputs, output, progress);
}

}  // namespace Corvalde::Installer
