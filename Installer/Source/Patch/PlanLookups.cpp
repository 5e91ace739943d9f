/*
 * Searches the patch plan and the hard-disk file map, and ties planned records to the archives
 * open now. The two path lookups bring the path to "/" form and walk its equal range, so the
 * earliest inserted of several matches wins. ResolvePlanEntries opens the file of each record
 * still to be placed, takes the user value of the archive it came from as the record's archive
 * number, and closes the file again.
 */
#include "Patch/PlanLookups.h"

#include <cstring>

#include "Corvalde/Sys/String.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {

namespace {

// Gives null when the open fails; otherwise the caller owns the handle and must close it.
QFileHandle* OpenIn(ArchiveHandle archive, const STL::String& name)
{
    QFileHandle* handle = nullptr;
    return QFileOpenFile(archive, name.c_str(), 0, &handle) != 0 ? handle : nullptr;
}

}  // namespace

namespace PatchList {

PatchFileMap::iterator FindPlanEntry(PatchFileMap& files, const STL::String& path, const char* part)
{
    // The map's comparator folds case but not separators, so a path with backslashes would miss
    // its "/" key without the conversion.
    const auto range = files.equal_range(ToPosixPath(path));
    for (auto it = range.first; it != range.second; ++it)
        if (String::EqualNoCaseN(CodeText(it->second.code), part != nullptr ? part : "", 4)) return it;
    return files.end();
}

HardDiskFileMap::iterator FindEntryForPart(HardDiskFileMap& hardDisk, const STL::String& path, const char* part)
{
    const auto range = hardDisk.equal_range(ToPosixPath(path));
    for (auto it = range.first; it != range.second; ++it) {
        const char* code = CodeText(it->second.code);
        // A "base" entry fits any part, so one inserted before the exact code is the one returned.
        if (String::EqualNoCase(code, part != nullptr ? part : "") || String::EqualNoCase(code, "base")) return it;
    }
    return hardDisk.end();
}

bool HasActiveEntryForLocale(const PatchFileMap& files, const char* code)
{
    // The map is ordered by path, not by code, so this has to scan the records until one matches.
    for (const auto& [key, record] : files)
        if (record.hardDisk == 0 && std::strncmp(CodeText(record.code), code, 4) == 0) return true;
    return false;
}

bool PartMatchesFilter(const ArchiveFilter& filter, const char* part)
{
    // The tests run from the most general part to the locales: no part matches any filter, the two
    // fixed codes need localesOnly off, and any other code is taken for a locale.
    if (part == nullptr || part[0] == '\0') return true;
    if (std::strcmp(part, "base") == 0) return !filter.localesOnly && !filter.onlineService;
    if (std::strcmp(part, "nxlk") == 0) return !filter.localesOnly && filter.onlineService;
    return filter.localesOnly;
}

InstallerResult ResolvePlanEntries(const char* part, PatchFileMap& files, const char* baseFolder, bool unrevertedOnly)
{
    const bool anyPart = part == nullptr || part[0] == '\0';
    const LocaleCode wanted = MakeLocaleCode(part);
    for (auto& [key, record] : files) {
        if (record.placed != 0 || record.hardDisk != 0) continue;
        // Skips the other pass's records: with unrevertedOnly false a record whose revert is 0
        // compares equal and is passed over, with true one whose revert is set.
        if ((record.revert != 0) == unrevertedOnly) continue;
        if (!anyPart && record.code != wanted) continue;

        QFileHandle* found = nullptr;
        if (record.subFolder.empty()) {
            found = OpenIn(nullptr, ToInstallerPath(record.target));
        } else if ((found = OpenIn(nullptr, ToInstallerPath(key))) != nullptr) {
            // The file was found under its whole key rather than its target name, and the flag
            // records that.
            record.alternativeSource = 1;
        } else {
            // The sub-folder names an archive here: "C:\Game\" and "Folder\" give "C:\Game\Folder"
            // once the last separator is stripped.
            STL::String name = STL::String(baseFolder != nullptr ? baseFolder : "") + record.subFolder;
            StripTrailingSeparators(name);
            ArchiveHandle archive = FindOpenArchiveByName(ToInstallerPath(name).c_str());
            // The search goes by name, so the "/" form is tried when the installer form finds no
            // open archive.
            if (archive == nullptr) archive = FindOpenArchiveByName(ToPosixPath(name).c_str());
            if (archive != nullptr) found = OpenIn(archive, ToInstallerPath(record.target));
        }
        if (found == nullptr) continue;
        // The tag is reached through the file handle, so it is read before the close.
        const uint32_t tag = QFileGetArchiveUserValue(QFileGetFileArchive(found));
        uint32_t size = 0;
        // An unreadable size counts as 0, which leaves the record's size as it was; the record can
        // still be placed.
        if (QPKFile::GetFileSize(size, found).code > kResultWarning) size = 0;
        QFileCloseFile(found);
        // An archive the plan did not tag has no name to give the record.
        if (tag == 0) continue;
        record.archive = tag;
        if (size > record.size) record.size = size;
        record.placed = 1;
    }
    return {};
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
