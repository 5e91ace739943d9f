// The list files of a patch archive, read into the patch plan.
//
// 1. Each list is read whole from the slot's archive and cut into lines
//    (CR, LF or CR LF); a line of fewer than two characters is passed over;
//    fields are separated by ";" and a missing field is empty.
// 2. A name taken from a list becomes a path of the install script: the
//    target, the code field's folder, the alternative target and the patch
//    file must each be relative and stay inside their folder, and may hold
//    no "{" or "}" (the script would expand them). A line that fails is
//    dropped with a warning naming it; the first such warning is kept.
// 3. A missing list is the archive read's error (code 3), which ends the
//    reading of the archive.
#pragma once

#include <cstdint>

#include "Engine/InstallerResult.h"
#include "Patch/PatchFileRecord.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

using DeleteSet = std::set<STL::String, STL::CaseInsensitive, Memory::AllocSTL<STL::String>>;

// True when name (either separator) is relative, not empty unless mayBeEmpty,
// holds no brace and never climbs above its start through "..".
bool IsContainedListName(const STL::String& name, bool mayBeEmpty);

namespace PatchList {

// Every list of one patch archive; slot is its index in the writer's patch
// archive list, archive its handle (null is refused with code 3).
InstallerResult ReadPatchListFiles(int32_t campaignCount, PatchFileMap& files, HardDiskFileMap& hardDisk,
                                   UninstallerFileSet& uninstaller, Quarry::Archive* archive, int32_t slot);
InstallerResult ReadPatchLst(PatchFileMap& files, Quarry::Archive* archive, int32_t slot);
InstallerResult RemoveExpansionOnlyFiles(const char* listName, PatchFileMap& files, Quarry::Archive* archive,
                                         int32_t slot);
InstallerResult ReadHdFilesLst(PatchFileMap& files, HardDiskFileMap& hardDisk, UninstallerFileSet& uninstaller,
                               Quarry::Archive* archive, int32_t slot);
InstallerResult ReadOptionalLst(PatchFileMap& files, Quarry::Archive* archive, int32_t slot);
// Also known as ReadRevertLst: marks the listed records to be patched from
// the product's own copy.
InstallerResult ReadRevertList(PatchFileMap& files, Quarry::Archive* archive, int32_t slot = 0);
// Also known as ReadDeleteLst: delete.lst from every open archive.
InstallerResult ReadDeleteList(DeleteSet& names);

// The same readers over a list already in memory (the fuzz target's way in);
// the patch-file sizes are looked up in the open archives as usual.
InstallerResult ParsePatchLstText(const uint8_t* data, uint32_t size, const char* viewFolder, PatchFileMap& files,
                                  int32_t slot);
InstallerResult ParseExpansionOnlyText(const uint8_t* data, uint32_t size, const char* listName, PatchFileMap& files);
InstallerResult ParseHdFilesText(const uint8_t* data, uint32_t size, PatchFileMap& files, HardDiskFileMap& hardDisk,
                                 UninstallerFileSet& uninstaller);
InstallerResult ParseOptionalText(const uint8_t* data, uint32_t size, PatchFileMap& files);
InstallerResult ParseRevertText(const uint8_t* data, uint32_t size, PatchFileMap& files);
InstallerResult ParseDeleteText(const uint8_t* data, uint32_t size, DeleteSet& names);

}  // namespace PatchList

}  // namespace Corvalde::Installer
