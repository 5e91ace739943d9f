// Where each planned file lives today: for every installed locale the plan
// names, the product's archives and the earlier patch archives are opened,
// the records find the archive that holds their file, and the files of the
// patch archives this patch rebuilds are carried into the plan.
//
// 1. Every archive opened here is closed again before the call returns, on
//    every path; the records keep the pooled names of their archives.
// 2. Reverted records are placed while only the product's archives are
//    open, so they take the product's own copy; the others afterwards, when
//    the newer patch archives win by priority.
#pragma once

#include "Engine/InstallerResult.h"
#include "Patch/PatchFileRecord.h"
#include "Patch/PatchSettings.h"

namespace Corvalde::Installer::PatchList {

InstallerResult PlanArchivePatching(const char* installPath, PatchFileMap& files, const PatchSettings& settings);
// locale: a code of the installed-locale table.
InstallerResult PlanArchivesForLocale(const char* locale, const char* installPath, PatchFileMap& files,
                                      const PatchSettings& settings);

}  // namespace Corvalde::Installer::PatchList
