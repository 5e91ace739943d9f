// What the product's backup archive holds, and the hard-disk files it can
// patch from.
#pragma once

#include <cstdint>

#include "Engine/InstallerResult.h"
#include "Patch/PatchFileRecord.h"

namespace Corvalde::Installer::PatchList {

// The code's list in the planner's BackupContents, emptied and filled anew
// with every file of the archive that opens and can be measured. A failed
// open leaves the list as it was.
InstallerResult ReadBackupArchiveContents(const STL::String& archivePath, const STL::String& code);
// Reads the backup archive (a failure is no failure: nothing is marked) and
// marks each file it holds in the hard-disk map, adding an entry of the code
// where none of the code or of "base" exists. flag becomes 1 when the
// archive held a file. Always {0, ""}.
InstallerResult MarkBackupFiles(const STL::String& installFolder, const STL::String& archivePath, const char* code,
                                uint8_t& flag, HardDiskFileMap& hardDisk);

}  // namespace Corvalde::Installer::PatchList
