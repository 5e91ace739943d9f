// Product B's data layout: what the planner knows of the product's folders,
// archive names, languages and limits. The planner's other parts ask here
// instead of building paths themselves.
//
// 1. Archive paths are relative to the install folder; the planner's own
//    tables write them with backslashes, the backup and component archives
//    with slashes, as the install script uses each.
// 2. The campaign count and the installed languages are computed on the
//    first call and kept in the planner's state.
// 3. ReadProductLocale never changes the working directory: the other
//    threads that run by then resolve relative paths against it.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"
#include "Patch/PatchPlanState.h"

namespace Corvalde::Installer {

inline constexpr int32_t GetListFileCount() { return 4; }
inline constexpr int32_t GetPatchArchiveKindCount() { return 3; }
inline constexpr int32_t GetHighestPatchIndex() { return 9; }
inline constexpr int32_t GetBuiltInArchiveCount() { return 54; }
inline const char* GetProductSubfolder() { return ""; }
int32_t GetExpectedProductMajorVersion();

// A folder in installer form ending in "\" ("" stays "").
STL::String InstallFolderForm(const char* path);

// Index 0 to 3: "", "expansion1only.lst", "expansion2only.lst",
// "expansion3only.lst"; null for any other index.
const char* GetListFileName(int32_t index);

struct PatchArchiveKind {
    const char* pathPattern;
    const char* numberedPattern;  // one %d, or ""
    int32_t lowestGeneration;
    int32_t highestGeneration;
    bool wildcard;
    bool reserved;
    bool onlineService;
};
// The three kinds of the layout that patchType selects: 2 the test layout
// (below "Test\"), any other the normal one.
const PatchArchiveKind* GetPatchArchiveKinds(int32_t patchType);

// The 17 codes that CheckInstalledLanguages looks for, in order: "base"
// (the locale-neutral data), "nxlk" (the online service), then the locales.
const LocaleTable& GetLanguageTable();

// "*" becomes the locale's four characters, "$" the number text (null reads
// as ""). A pattern longer than 512 characters is refused: the result is "".
STL::String ExpandArchiveNamePattern(const char* pattern, const char* locale, const char* numberText);

// Pooled path of the patch archive to write (base data, a locale's, or the
// online service's); "" without a build text, except for "nxlk".
const STL::String& GetPatchArchivePath(bool base, int32_t index, const char* locale, const char* build,
                                       int32_t patchType);
// "" for "nxlk"; "Test/" in front for patch type 2 (ForRange: 1 and 2).
STL::String GetBackupArchivePath(const char* code, const char* unused, int32_t patchType);
STL::String GetBackupArchivePathForRange(const char* code, const char* unused, int32_t patchType);
STL::String GetComponentArchivePath(const char* code);
STL::String GetPartialArchiveName(int32_t number);
bool IsBaseComponent(const char* name);

// How many of the three campaigns' base asset archives exist (0 to 3).
int32_t CountInstalledCampaigns(const char* installPath);
// The table's codes whose data is installed, in table order, and the
// stored result: code 3 when none is.
InstallerResult CheckInstalledLanguages(const char* installPath, LocaleTable& installed);
// The locale of ProductLocale.txt in the base data archive ("enSG" reads as
// "enUS"); true when it equals patchLocale.
bool ReadProductLocale(const char* patchLocale, STL::String& installedLocale);
// The text of a ProductLocale.txt: UTF-16 after a little-endian byte-order
// mark, else 8-bit; at most four characters, fewer when the file is short.
STL::String DecodeProductLocale(const uint8_t* data, std::size_t size);

// {3, "{%sExpectedVersion%d.%d.%d.%d}"} for Vantor II of that major version.
InstallerResult MakeExpectedVersionError(int32_t major);

}  // namespace Corvalde::Installer
