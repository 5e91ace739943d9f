/*
 * Supplies the chain builder for block-for-block archive copies; RepackThroughJobs does the rest
 * with it.
 */
#include "Repack/QuarryCopyConverter.h"

namespace Corvalde::Installer {

InstallerResult QuarryCopyConverter::Repack(const RepackInputs& inputs, const RepackOutput& output, const RepackProgress& progress)
{
    return RepackThroughJobs(BuildQuarryCopyChain, inputs, output, progress);
}

}  // namespace Corvalde::Installer
