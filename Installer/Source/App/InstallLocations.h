// Where products are installed and the installer's path utilities: the
// default install location, an earlier installation's folder from the
// registry emulation, the existing part of a path, the common-archive
// count and the two folder walks.
//
// Installer paths use "\" (the file layer accepts either separator). A
// value that does not fit its buffer is refused, never cut and then used.
#pragma once

#include <cstdint>
#include <utility>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

// The first usable of: {MacOS_BaseInstallLocation} from the product data,
// "\Applications\", "\opt\" and the home folder; computed once.
STL::String GetBaseInstallLocation();
// The base location with {AppendToInstallLocation} (installer form)
// appended, ending in "\".
STL::String GetDefaultInstallLocation();
// The folder part of a native path, in installer form.
inline STL::String CStringToInstallerPath(const char* path) { return GetDirectoryPart(path); }
// The deepest leading part of path that is an existing folder, with its
// separator; else the path's root.
STL::String GetExistingFolderPrefix(const char* path);
// {key path, value name} split at the last separator; the whole text and ""
// when that separator is the first or the last character or missing.
std::pair<STL::String, STL::String> SplitKeyAndValueName(const char* text);
// A folder in installer form, or empty.
STL::String ReadInstallPathValue(const char* key, const char* valueName, uint32_t flags);
STL::String ReadInstallPathForKey(const char* text, uint32_t flags);
// 1 plus the unbroken run of common, common-2 and common-3 archives in the
// Data folder of base or of its parent; computed once, on the first base.
int32_t CountCommonArchives(const char* base);
// Depth-first: a folder's files and sub-folders are appended before the
// contents of its first sub-folder. Links are listed as files and never
// entered. Folders at the last level are listed, not entered. False for a
// depth below 1 or a folder that cannot be walked.
bool ListFolderTree(const char* folder, StringList& files, StringList& folders, int32_t depth);
// Deletes the files and links (never what they point to) below folder, to
// depth levels, whose extension equals extension exactly. Always success.
InstallerResult DeleteFilesWithExtension(const char* folder, const char* extension, int32_t depth);
// When the extension of text equals from ignoring case, it becomes to.
void ReplaceExtension(STL::String& text, const char* from, const char* to);
inline int32_t GetExpectedMajorVersion() { return 1; }

// The free-space check of the application: the path reduced to the part
// that exists (an install folder usually does not exist yet), then the
// free bytes of that folder against bytes.
InstallerResult CheckFreeSpaceOfFolder(const char* path, const char* productName, const char* key, uint64_t bytes);

// Tests only: the cached base location and archive count are computed again.
void ResetInstallLocationsForTesting();

}  // namespace Corvalde::Installer
