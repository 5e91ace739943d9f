/*
 * Raises and lowers the nonfatal depth kept in the shared installer state, so an end must execute
 * after its own start.
 */
#include "Operations/BeginNonfatal.h"

#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

InstallerResult BeginNonfatal::Validate() { return {}; }

InstallerResult BeginNonfatal::Execute()
{
    GetInstallerState().EnterNonfatal();
    return {};
}

InstallerResult EndNonfatal::Validate() { return {}; }

InstallerResult EndNonfatal::Execute()
{
    GetInstallerState().LeaveNonfatal();
    return {};
}

}  // namespace Corvalde::Installer
