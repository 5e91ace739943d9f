// The patch file-list generator: turns the patch archives the installer was
// started with into the patch's install script.
//
// 1. Every candidate archive is authenticated right after it opens, before
//    anything of it is read; a failed check ends the run (a warning with
//    weaksignaturecheck) and nothing of the archive acts.
// 2. A plain patch hands its archives to the script writer. A standalone
//    bundle hands one component's folder views per pass: the tools patch
//    alone when it has one; the bundle state word then asks start-up to run
//    again, and a pass that finds nothing left ends the chain with code 4.
// 3. Every archive the generator opens is closed on every return path.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Version/ComponentLocator.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer::PatchList {

InstallerResult GeneratePatchFileList();

// The strong signature of a patch archive under the key of the script's
// replace element and its text; false when the key does not decode or the
// check fails. Every reader of patch data that the product will use asks.
bool AuthenticatePatchArchive(Quarry::Archive* archive);

// The folder of archive that holds the patch of component: its cumulative
// "Code.Platform.All" folder, once per process, when that targets a newer
// build; else "Code.Platform.Build" when the archive holds it; else "".
STL::String FindComponentPatchFolder(const STL::String& installFolder, const Version::Component& component,
                                     Quarry::Archive* archive);

}  // namespace Corvalde::Installer::PatchList
