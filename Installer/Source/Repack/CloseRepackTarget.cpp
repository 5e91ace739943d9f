/*
 * Ends a repack block: each phase method except Validate goes through Release, which works on the
 * shared InstallerState and keeps nothing in this object.
 */
#include "Repack/CloseRepackTarget.h"

#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

InstallerResult CloseRepackTarget::Validate() { return {}; }

InstallerResult CloseRepackTarget::Release()
{
    InstallerState& state = GetInstallerState();
    state.repackBackupPath.clear();
    return state.ReleaseRepackTarget();
}

InstallerResult CloseRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    // Zeroed before the release, so both fields hold zero whatever result it returns.
    weight = 0.0f;
    byteCount = 0;
    return Release();
}

InstallerResult CloseRepackTarget::ConflictCheck() { return Release(); }
InstallerResult CloseRepackTarget::Preflight() { return Release(); }
InstallerResult CloseRepackTarget::Preload() { return Release(); }
InstallerResult CloseRepackTarget::Execute() { return Release(); }
InstallerResult CloseRepackTarget::Postflight() { return Release(); }

}  // namespace Corvalde::Installer
