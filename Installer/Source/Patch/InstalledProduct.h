// Where the installed product is: its install folder and the folder of its
// uninstaller.
//
// 1. The installer's own folder when the product's application bundle is
//    beside it; otherwise the install folder the registry emulation records.
// 2. The uninstall location is always read from the registry emulation and
//    kept in the planner's state for start-up.
// 3. A recorded folder that does not exist is still an answer: the product
//    may sit on a volume that is not mounted, and the version checks then
//    fail with their own messages.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer::PatchList {

// installFolder in installer form ending in "\"; code 3 when neither place
// knows the product.
InstallerResult FindInstalledProduct(STL::String& installFolder, STL::String& uninstallLocation);
// The uninstall location the last FindInstalledProduct stored.
STL::String GetUninstallLocation();

}  // namespace Corvalde::Installer::PatchList
