// The section of a patch's install script that rebuilds the product's
// backup archive from the lines the disk-patching section queued: the old
// backup's unchanged files and the first queue out of the old backup, the
// second queue out of the base archive, the third from the disk.
//
// 1. Only "base" slots have a backup; nothing but the heading is written
//    when the backup archives are ignored.
// 2. Only lines of the slot's code or of "base" are written; a progress
//    line announces each new extension.
// 3. The queues and copy maps are read, never changed.
#pragma once

#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Patch/PatchSettings.h"
#include "Patch/ScriptQueues.h"

namespace Corvalde::Installer::PatchList {

InstallerResult WriteBackupRebuildSection(LineWriter& writer, const LocaleTable& locales,
                                          const STL::String& installFolder, const PatchSettings& settings,
                                          const BackupFlags& backupFlags, const BackupCopyMaps& copyMaps,
                                          const PendingRepackQueue& first, const PendingRepackQueue& second,
                                          const PendingRepackQueue& third);

}  // namespace Corvalde::Installer::PatchList
