// The patch plan: one record per file the patch touches, the files that live
// loose on the disk, and the names of the uninstaller's files.
//
// 1. The file map is ordered by extension first, then by the whole key, both
//    ignoring case; equal keys keep their insertion order. The script's
//    sections visit the records in this order, so files come grouped by
//    extension.
// 2. A record names the archive that holds its file by the number of the
//    pooled archive name (StringPool::IndexOf), 0 for none; the handle itself
//    is long closed when the script is written.
// 3. The list archive is the index of the slot in the writer's patch
//    archive list whose list file held the line, -1 for none.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {

struct PatchFileRecord {
    // The plain record of a code text: "base", or "enUS\Folder" whose folder
    // becomes the sub-folder; placed and delete set.
    explicit PatchFileRecord(const char* codeText);
    PatchFileRecord() = default;

    STL::String patchFile;  // inside the patch archive, "/" form
    uint32_t archive = 0;   // pooled archive name, 0 for none
    LocaleCode code{};
    STL::String subFolder;  // ends in "\" when not empty
    STL::String target;     // "/" form, without the sub-folder
    STL::String alternativeTarget;
    uint8_t placed = 0;
    uint8_t optional = 0;
    uint8_t carried = 0;
    uint8_t deleted = 0;
    uint8_t revert = 0;
    uint8_t hardDisk = 0;
    uint8_t noBackup = 0;
    uint8_t uninstaller = 0;
    uint8_t runOnce = 0;
    uint8_t alternativeSource = 0;
    uint32_t size = 0;
    int32_t listArchive = -1;
};

// The extension of the key's last component (after its last "."), then the
// whole key, both in ASCII case folding.
struct PatchKeyLess {
    bool operator()(const STL::String& a, const STL::String& b) const;
};

using PatchFileMap = std::multimap<STL::String, PatchFileRecord, PatchKeyLess,
                                   Memory::AllocSTL<std::pair<const STL::String, PatchFileRecord>>>;

struct HardDiskFileEntry {
    uint8_t inBackup = 0;
    LocaleCode code{};
    uint32_t backupSize = 0;
};
using HardDiskFileMap = std::multimap<STL::String, HardDiskFileEntry, STL::CaseInsensitive,
                                      Memory::AllocSTL<std::pair<const STL::String, HardDiskFileEntry>>>;

using UninstallerFileSet = std::set<STL::String, STL::CaseInsensitive, Memory::AllocSTL<STL::String>>;

// The first four characters of text, zero-filled.
LocaleCode MakeLocaleCode(const char* text);
// The sub-folder of a code text: "enUS\Folder" or "enUS/Folder" gives
// "Folder\", any other text "".
STL::String SubFolderOf(const char* codeText);
// The code as text (at most four characters).
inline const char* CodeText(const LocaleCode& code) { return code.data(); }

}  // namespace Corvalde::Installer
