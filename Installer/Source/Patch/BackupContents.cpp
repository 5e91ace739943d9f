/*
 * Reads the names and sizes out of a backup archive and transfers them to the hard-disk map. The
 * two steps meet in the shared plan state: the reader stores a list under the locale code, and the
 * marking looks that list up again by the same code instead of taking a return value.
 */
#include "Patch/BackupContents.h"

#include "Engine/QPKArchive.h"
#include "Engine/QPKEnumerator.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/PlanLookups.h"

namespace Corvalde::Installer::PatchList {

namespace {

constexpr int32_t kBackupPriority = 10000;
constexpr uint32_t kEnumerateAll = 3;

}  // namespace

InstallerResult ReadBackupArchiveContents(const STL::String& archivePath, const STL::String& code)
{
    InstallerResult kept;
    QPKArchive archive;
    FoldResult(kept, archive.Open(archivePath.c_str(), kBackupPriority, 0));
    if (IsFailure(kept)) return kept;
    QPKEnumerator files;
    FoldResult(kept, files.Open(archive.GetHandle(), "", kEnumerateAll));
    if (IsFailure(kept)) return kept;

    auto& list = GetPatchPlanState().backupContents[std::string(code.data(), code.size())];
    list.clear();
    // A failure in mid-enumeration ends the loop but keeps the files gathered so far, and those
    // are still marked afterwards.
    for (;;) {
        STL::String name;
        FoldResult(kept, files.Next(name));
        if (IsFailure(kept) || name.empty()) break;
        QPKFile file;
        uint32_t size = 0;
        // A file that cannot be opened or measured is left out without touching the result, so one
        // bad entry does not stop the rest.
        if (file.Open(name.c_str(), archive.GetHandle()).code <= kResultWarning &&
            file.GetSize(size).code <= kResultWarning) {
            const STL::String key = ToPosixPath(name);
            list.emplace(std::string(key.data(), key.size()), size);
        }
    }
    return kept;
}

InstallerResult MarkBackupFiles(const STL::String& /*installFolder*/, const STL::String& archivePath,
                                const char* code, uint8_t& flag, HardDiskFileMap& hardDisk)
{
    const STL::String codeText(code != nullptr ? code : "");
    (void)ReadBackupArchiveContents(archivePath, codeText);
    const BackupContents& contents = GetPatchPlanState().backupContents;
    const auto list = contents.find(std::string(codeText.data(), codeText.size()));
    if (list == contents.end()) return {};
    for (const auto& [path, size] : list->second) {
        // Set inside the loop, so an empty list leaves the caller's value alone; it is never reset
        // to 0 here.
        flag = 1;
        const STL::String key(path.data(), path.size());
        auto entry = FindEntryForPart(hardDisk, key, codeText.c_str());
        // The code's own entry is preferred to the "base" one. A new entry is made only when both
        // lookups miss, and it then gets its backup size like the others.
        if (entry == hardDisk.end()) entry = FindEntryForPart(hardDisk, key, "base");
        if (entry == hardDisk.end()) entry = hardDisk.emplace(key, HardDiskFileEntry{0, MakeLocaleCode(code), 0});
        entry->second.inBackup = 1;
        entry->second.backupSize = size;
    }
    return {};
}

}  // namespace Corvalde::Installer::PatchList
