#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

InstallerState& GetInstallerState()
{
    static InstallerState state;
    return state;
}

namespace {
// Built before main, as every other global of the engine.
[[maybe_unused]] const InstallerState& gBuiltBeforeMain = GetInstallerState();
}  // namespace

}  // namespace Corvalde::Installer
