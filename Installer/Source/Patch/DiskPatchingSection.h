// The block of a patch's install script that patches loose files on the
// disk, and the queues it leaves for the backup rebuild.
//
// 1. Four blocks, in order: from the copy in the backup archive, from the
//    file on the disk, by copy-patch from the patch archive, and reverted
//    files from the base archive. Each handled record leaves the file map.
// 2. Alongside, the lines that bring the backup archive up to date are
//    queued (first, second, third queue) and the backup's unchanged files
//    kept in the copy maps; this section only appends to the queues.
// 3. Every line is put together whole from escaped values: nothing is cut,
//    and nothing from the plan is read as a format.
#pragma once

#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Patch/PatchFileRecord.h"
#include "Patch/PatchSettings.h"
#include "Patch/ScriptQueues.h"

namespace Corvalde::Installer::PatchList {

// targetFolder and installFolder: installer form, ending in "\".
InstallerResult WriteDiskPatchingSection(LineWriter& writer, const STL::String& targetFolder,
                                         const LocaleTable& locales, const STL::String& installFolder,
                                         const BackupFlags& backupFlags, PatchFileMap& files,
                                         HardDiskFileMap& hardDisk, DiskPatchNoteList& notes,
                                         BackupCopyMaps& copyMaps, PendingRepackQueue& first,
                                         PendingRepackQueue& second, PendingRepackQueue& third,
                                         const PatchSettings& settings);

}  // namespace Corvalde::Installer::PatchList
