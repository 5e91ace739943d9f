// Patch planning's answers to the engine's PatchServices. Start-up installs
// them; the engine never names this library.
#pragma once

#include "Engine/PatchServices.h"

namespace Corvalde::Installer {

class PatchPlanServices : public StandInPatchServices {
public:
    // The folder FindInstalledProduct read from the registry emulation.
    STL::String GetUninstallLocation() override;
    // The product name with the versions of the patch being applied.
    STL::String GetLogTitle() override;
    // The generator reads the patch archives the installer was started with
    // itself; the working archive start-up passes is not needed for it.
    InstallerResult GeneratePatchFileList(Quarry::Archive* archive) override;
    // The patch-on-demand cache's thread, in place of an installation.
    void StartPatchCache() override;
};

// Installs the one PatchPlanServices object; returns the services it replaced.
PatchServices* InstallPatchPlanServices();

}  // namespace Corvalde::Installer
