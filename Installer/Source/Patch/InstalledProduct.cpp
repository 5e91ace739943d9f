/*
 * Finds the product beside the installer or, failing that, through the recorded install path. The
 * folder goes out to the caller and to the global InstallerPaths, the uninstall location to the
 * caller and to the plan state, where GetUninstallLocation reads it.
 */
#include "Patch/InstalledProduct.h"

#include <cstdlib>

#include "App/InstallLocations.h"
#include "App/InstallerPaths.h"
#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Engine/ProductNames.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchPlanState.h"
#include "Patch/ProductLayout.h"

namespace Corvalde::Installer::PatchList {

namespace {

// The registry emulation's default: the machine-wide values.
constexpr uint32_t kDefaultRegistryFlags = 4;

}  // namespace

InstallerResult FindInstalledProduct(STL::String& installFolder, STL::String& uninstallLocation)
{
    InstallerProductData& data = Global::InstallerProductData();
    installFolder = GetInstallerPath();
    const STL::String beside = ToPosixPath(AppendCharIfMissing(installFolder, '\\') + GetProductApplicationName());
    if (installFolder.empty() || File::GetPathType(beside.c_str()) == File::kPathNone) {
        const STL::String flags = data.Expand("{BaseInstallRegistryFlags}");
        // The default applies only when the symbol expands to nothing; text that is not a number
        // becomes 0 through atoi.
        const uint32_t value = flags.empty() ? kDefaultRegistryFlags : static_cast<uint32_t>(std::atoi(flags.c_str()));
        installFolder = ReadInstallPathForKey(data.Expand("{BaseInstallRegistryKey}").c_str(), value);
    }
    // Returns before anything is stored, so InstallerPaths and the kept uninstall location stay as
    // an earlier call left them.
    if (installFolder.empty())
        return InstallerResult{kResultError, FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport}",
                                                                    GetProductApplicationName())};

    // The separator goes on last, so that a relative name can be joined directly.
    installFolder = AppendCharIfMissing(ToInstallerPath(installFolder) + GetProductSubfolder(), '\\');
    InstallerPaths::Global().SetInstallFolder(installFolder.c_str());
    uninstallLocation =
        ReadInstallPathForKey(data.Expand("{BaseUninstallRegistryKey}").c_str(), kDefaultRegistryFlags);
    // No recorded uninstaller is not an error: the empty text is stored and the call still
    // succeeds.
    if (!uninstallLocation.empty()) uninstallLocation = CStringToInstallerPath(uninstallLocation.c_str());
    GetPatchPlanState().uninstallLocation = uninstallLocation;
    return MakeSuccessResult();
}

STL::String GetUninstallLocation() { return GetPatchPlanState().uninstallLocation; }

}  // namespace Corvalde::Installer::PatchList
