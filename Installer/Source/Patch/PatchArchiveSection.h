// The section of a patch's install script that builds the new patch
// archives, one per installed locale the patch touches.
//
// 1. Per slot, in this order: delete markers, files carried over from the
//    previous patch archives (one group per source archive), copy patches
//    of files no archive holds, then one group of patch lines per source
//    archive, in byte order of the archive names.
// 2. Every record a line is written for leaves the file map; hard-disk
//    records stay for nobody (the disk section took them before).
// 3. A failed line is kept and the section goes on to its next checkpoint
//    (after the carried files, the copy patches and each archive group); a
//    kept code above 2 stops it there, without its closing lines.
#pragma once

#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Patch/PatchFileRecord.h"
#include "Patch/PatchSettings.h"

namespace Corvalde::Installer::PatchList {

// installFolder: the product's folder in installer form, which the missing
// previous patch archive is looked for under.
InstallerResult WritePatchArchiveSection(LineWriter& writer, const STL::String& installFolder,
                                         const LocaleTable& locales, const PatchSettings& settings,
                                         PatchFileMap& files);

}  // namespace Corvalde::Installer::PatchList
