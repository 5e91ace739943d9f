/*
 * Counts passes by incrementing one shared counter in the installer state from each phase method;
 * nothing here resets it, and a phase without its override would leave the operations after it one
 * pass behind.
 */
#include "Operations/OpenPass.h"

#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

InstallerResult OpenPass::NextPass()
{
    ++GetInstallerState().passNumber;
    return {};
}

InstallerResult OpenPass::Validate() { return NextPass(); }
InstallerResult OpenPass::CalculateDiskSpaceAndInstallDuration() { return NextPass(); }
InstallerResult OpenPass::ConflictCheck() { return NextPass(); }
InstallerResult OpenPass::Preflight() { return NextPass(); }
InstallerResult OpenPass::Preload() { return NextPass(); }
InstallerResult OpenPass::Execute() { return NextPass(); }
InstallerResult OpenPass::Postflight() { return NextPass(); }

}  // namespace Corvalde::Installer
