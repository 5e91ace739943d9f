// What the engine asks of patch planning. Patch planning installs its
// implementation at start-up.
//
// Bundle versions are read by the version locator itself, which sits below
// the engine; the engine calls it as Version::ReadBundleVersion.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Version/InfoPlist.h"
#include "Version/VersionNumber.h"

namespace Corvalde::Installer {

namespace Version = ::Corvalde::Version;

// The answers here are the stand-in's, until patch planning installs its own.
class PatchServices {
public:
    virtual ~PatchServices() = default;
    // Where the installed product's uninstaller lives; "" when unknown.
    virtual STL::String GetUninstallLocation();
    // The HTML install log's title: the product's display name.
    virtual STL::String GetLogTitle();

    // Writes the patch's install script from the patch archives the
    // installer was started with. The stand-in has no planner: code 3.
    virtual InstallerResult GeneratePatchFileList();
};

class StandInPatchServices : public PatchServices {};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
PatchServices* SetPatchServices(PatchServices* services);
PatchServices& GetPatchServices();

}  // namespace Corvalde::Installer
