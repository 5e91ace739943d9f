/*
 * Passes the whole repack to RepackThroughJobs, with BuildOggChain as the function for the chain.
 */
#include "Repack/OggConverter.h"

namespace Corvalde::Installer {

InstallerResult OggConverter::Repack(const RepackInputs& inputs, const RepackOutput& output, const RepackProgress& progress)
{
    return RepackThroughJobs(BuildOggChain, inputs, output, progress);
}

}  // namespace Corvalde::Installer
