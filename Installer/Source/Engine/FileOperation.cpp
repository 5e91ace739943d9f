/*
 * Supplies what an operation inherits when it leaves an optional phase alone: success with no work
 * done, a progress slice as wide as its weight, and a drained job queue before Execute.
 */
#include "Engine/FileOperation.h"

#include "Engine/InstallProgress.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

FileOperation::~FileOperation() = default;

InstallerResult FileOperation::CalculateDiskSpaceAndInstallDuration()
{
    return MakeSuccessResult();
}

InstallerResult FileOperation::ConflictCheck()
{
    return MakeSuccessResult();
}

InstallerResult FileOperation::Preflight()
{
    return MakeSuccessResult();
}

InstallerResult FileOperation::Preload()
{
    return MakeSuccessResult();
}

void FileOperation::BeginProgress(bool& pushed)
{
    InstallProgress& progress = GetInstallProgress();
    const float start = progress.GetWeight();
    // A start of 0.25 and a weight of 0.10 push (0.25, 0.10) and leave 0.35 for the next
    // operation.
    progress.PushRange(start, weight);
    pushed = true;
    progress.SetWeight(start + weight);
}

void FileOperation::CountExecuted()
{
    ++GetInstallerState().executedOperations;
}

InstallerResult FileOperation::Postflight()
{
    return MakeSuccessResult();
}

uint32_t FileOperation::GetJobSyncFlags()
{
    return kJobSyncBefore;
}

}  // namespace Corvalde::Installer
