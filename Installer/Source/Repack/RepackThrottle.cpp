/*
 * Lets a converter pause between chains: the queued result's code is looked at first, so a failed
 * chain goes back at once without a wait.
 */
#include "Repack/RepackThrottle.h"

#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

InstallerResult WaitIfAboveHighWaterMark(const InstallerResult& queued)
{
    InstallerResult result = queued;
    if (result.code > kResultWarning || !GetInstallerState().GetJobController().IsAboveHighWaterMark()) return result;
    FoldResult(result, InstallerEngine::WaitForJobs(true));
    return result;
}

}  // namespace Corvalde::Installer
