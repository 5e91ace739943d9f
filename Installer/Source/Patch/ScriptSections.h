// The sections of a patch's install script that frame the patching: the
// opening and setup, the clean-up of left-over temporary files, the opening
// of the patch archives, the patch notes, the post-patch actions and the
// closing.
//
// 1. Each writer starts from success and folds in every line's result; a
//    failed line does not stop it (ScriptLines.h).
// 2. The script is written into the private temporary data folder, and
//    created anew: a file or link already at its name is removed first, and
//    the new file is made exclusively, so nothing planted there is followed.
// 3. Names from the disk or the patch archive are escaped, and never
//    expanded as symbols; the script's own {Names} stay for the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Patch/ScriptQueues.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

using PatchArchiveList = std::vector<Quarry::Archive*, Memory::AllocSTL<Quarry::Archive*>>;

// The name of the script in the temporary data folder.
inline constexpr const char* kPatchScriptName = "InstallerFileList.xml";

// The text of the replace element's key: the modulus as hexadecimal byte
// pairs (little-endian, as stored), "/", the exponent as eight digits and
// "/ARCHIVE"; the planner's key when one is set, else the archive library's.
STL::String GetPublicKeyText();
STL::String MakePublicKeyText(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                              uint32_t exponentLength);

// True when the extension of path's file name is "Temporary" or "Trash",
// ignoring case.
bool HasTemporaryOrTrashExtension(const char* path);

namespace PatchList {

// Creates the script in the temporary data folder and writes the opening
// and setup lines; a failed creation is returned at once.
InstallerResult WriteSetupSection(LineWriter& writer, const PatchSettings& settings);
// The same at a path of the caller's (the developer tool's).
InstallerResult WriteSetupSectionAt(LineWriter& writer, const PatchSettings& settings, const char* path);
// The delete lines of the left-over temporary files below folder (installer
// form); nothing when folder is no folder. The locale table is not used.
InstallerResult WriteLeftoverCleanupSection(LineWriter& writer, const STL::String& folder,
                                            const LocaleTable& locales);
// One channel-1 archive element per partial archive beside the first
// archive and per archive of the list; each adds 1 to openArchives.
InstallerResult WritePatchArchivesSection(LineWriter& writer, const PatchArchiveList& archives,
                                          int32_t& openArchives);
// Patch.html and Patch.txt from the open archives, copied into folder;
// notes is filled and emptied again.
InstallerResult WritePatchNotesSection(LineWriter& writer, const STL::String& folder, DiskPatchNoteList& notes);
InstallerResult WritePostPatchSection(LineWriter& writer, const PatchSettings& settings);
// Closes the open archive elements, writes the tools patch's shortcut
// block and the end, and closes the file.
InstallerResult WriteClosingSection(LineWriter& writer, int32_t openArchives);

}  // namespace PatchList

}  // namespace Corvalde::Installer
