// What the sections of a patch's install script hand to each other: the
// notes of files patched from the backup, the lines queued for the backup
// rebuild, and the copy lines of the backup's unchanged files.
//
// 1. The disk-patching section fills the queues and copy maps; the backup
//    rebuild only reads them.
// 2. A queued line is finished script text: its values are escaped already.
// 3. Copy maps are ordered like the file map (extension, then the whole
//    path, both ignoring case), one per locale-table slot.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Patch/PatchFileRecord.h"
#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {

struct DiskPatchNote {
    STL::String key;
    STL::String patchFile;
    STL::String outputPath;
    uint32_t size = 0;
    bool optional = false;
    bool runOnce = false;
};
using DiskPatchNoteList = std::vector<DiskPatchNote, Memory::AllocSTL<DiskPatchNote>>;

struct PendingRepackLine {
    STL::String code;
    STL::String escapedPatchFile;
    STL::String line;
};
using PendingRepackQueue = std::deque<PendingRepackLine, Memory::AllocSTL<PendingRepackLine>>;

using BackupCopyMap = std::map<STL::String, PendingRepackLine, PatchKeyLess,
                               Memory::AllocSTL<std::pair<const STL::String, PendingRepackLine>>>;
using BackupCopyMaps = std::array<BackupCopyMap, kLocaleTableSlots>;
// Per slot: 1 when the slot's backup archive was read and held a file.
using BackupFlags = std::array<uint8_t, kLocaleTableSlots>;

}  // namespace Corvalde::Installer
