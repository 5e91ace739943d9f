/*
 * Gives jobs their route to the installer's status queue, fixed at construction, and moves the
 * progress bar on by an item's weight.
 */
#include "Repack/InstallerJob.h"

#include "Engine/InstallProgress.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {

InstallerJob::InstallerJob(int32_t inputCount, uint32_t line)
    : Job(inputCount), record{&GetInstallerState().statusQueue, line}
{
}

void InstallerJob::ReportStatus(const InstallerResult& status)
{
    record.statusQueue->Push(status);
}

void InstallerJob::AdvanceProgress(float weight)
{
    // Written as a negation so that a NaN weight is turned away too.
    if (!(weight > 0.0f)) return;
    InstallProgress& progress = GetInstallProgress();
    const float start = progress.GetWeight();
    progress.PushRange(start, weight);
    // From a start of 2, a weight of 3 leaves 5 as the next start.
    progress.SetWeight(start + weight);
    progress.SetProgress(1.0f);
    progress.PopRange();
}

InstallerResult InstallerJob::MissingInput(const char* where)
{
    return InstallerResult{kResultError, FormatLocalizedMessage("{InstallFailed} {ContactTechSupport} (%s)", where)};
}

}  // namespace Corvalde::Installer
