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

namespace Corvalde::Quarry {
class Archive;
}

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
    // Writes the patch's install script into the temporary data folder
    // from the working archive; code 4 when there is nothing to patch.
    virtual InstallerResult GeneratePatchFileList(Quarry::Archive* archive);
    // The patch cache that replaces an installation; nothing to cache here,
    // so the installer quits at once.
    virtual void StartPatchCache();
};

class StandInPatchServices : public PatchServices {};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
PatchServices* SetPatchServices(PatchServices* services);
PatchServices& GetPatchServices();

}  // namespace Corvalde::Installer
