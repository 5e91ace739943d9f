// Lookups over the patch plan, the archive filters of a locale, and the
// placing of planned records in the archives open now.
//
// Names beside each declaration are the ones the script writer's callers use.
#pragma once

#include <cstdint>

#include "Engine/InstallerResult.h"
#include "Patch/PatchFileRecord.h"

namespace Corvalde::Installer {

struct ArchiveFilter {
    bool localesOnly = false;  // the archive exists once per locale
    bool onlineService = false;
};

namespace PatchList {

// FindRecord: the first record under path ("/" form, case ignored) whose code
// equals the first four characters of part, case ignored.
PatchFileMap::iterator FindPlanEntry(PatchFileMap& files, const STL::String& path, const char* part);
// FindHardDiskFile: the first entry under path whose code is part or "base",
// case ignored.
HardDiskFileMap::iterator FindEntryForPart(HardDiskFileMap& hardDisk, const STL::String& path, const char* part);
// HasArchiveRecords: a record of that code (case counts) that is not a
// hard-disk file.
bool HasActiveEntryForLocale(const PatchFileMap& files, const char* code);
// IsArchiveForLocale: "" any archive; "base" the plain ones; "nxlk" the
// online service's; a locale the per-locale ones.
bool PartMatchesFilter(const ArchiveFilter& filter, const char* part);
// LocateListedFiles, pass 0 (unrevertedOnly false: the reverted records) or
// 1 (the others): each record neither placed nor on the disk, of the part
// when one is given, is looked up in the open archives; found in a tagged
// archive, it takes that archive, the larger size and the placed flag.
// Never fails.
InstallerResult ResolvePlanEntries(const char* part, PatchFileMap& files, const char* baseFolder,
                                   bool unrevertedOnly);
// GetInstalledLocales: the installed codes (CheckInstalledLanguages) that
// some record names, in table order; built once until FreePatchedParts
// (ReleaseInstalledLocales).
InstallerResult GetPatchedParts(LocaleTable& parts, const char* installFolder, const PatchFileMap& files);
void FreePatchedParts();

}  // namespace PatchList

}  // namespace Corvalde::Installer
