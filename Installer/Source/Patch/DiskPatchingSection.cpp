/*
 * Writes the script lines that patch loose files, working through one shared file map: a block
 * erases the records it has dealt with, so the order of the blocks decides which source a file is
 * patched from. Run drives the blocks and stops early when the output has failed or the archive
 * for reverted files is missing. BackupBlock fills the copy maps and the later blocks take patched
 * files out of them again, so it has to run first. RecordText builds the strings for a record
 * while that record is still in the map.
 */
#include "Patch/DiskPatchingSection.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "Patch/ScriptLines.h"

namespace Corvalde::Installer::PatchList {

namespace {

// Takes its argument by value, so the caller's string stays unescaped and can still serve as a map
// key or be joined into a path. Escaping a result again would escape it twice.
STL::String Escaped(STL::String text)
{
    EscapeXML(text);
    return text;
}

bool IsBaseCode(const LocaleCode& code) { return std::strcmp(code.data(), "base") == 0; }

// A record coded "base" fits any slot, another only the slot with exactly its code. With slots A
// and B, a record coded B is passed over while A is handled and taken when B is.
bool Matches(const PatchFileRecord& record, const LocaleCode& slot)
{
    return IsBaseCode(record.code) || std::strcmp(record.code.data(), slot.data()) == 0;
}

// What every patch line of one record needs, escaped once.
struct RecordText {
    // The name written to is alternativeTarget when there is one, otherwise the key itself. Folder
    // and name are joined without adding a separator, so the folders must already end in one:
    // "C:\App\" and "bin\a.dll" give "C:\App\bin\a.dll".
    RecordText(const STL::String& key, const PatchFileRecord& record, const STL::String& installFolder,
               const STL::String& targetFolder, const STL::String& uninstallLocation)
        : name(record.alternativeTarget.empty() ? key : record.alternativeTarget)
    {
        const bool uninstaller = record.uninstaller != 0;
        // An uninstaller's file is both read from and written to the uninstall folder; other files
        // are read from installFolder and written to targetFolder.
        const STL::String& source = uninstaller ? uninstallLocation : installFolder;
        const STL::String& output = uninstaller ? uninstallLocation : targetFolder;
        sourcePath = Escaped(source + key);
        outputName = output + name;
        outputPath = Escaped(outputName);
        escapedKey = Escaped(key);
        escapedName = Escaped(name);
        patchFile = Escaped(record.patchFile);
        optionalPrefix = record.optional != 0 ? ScriptLines::kOptionalPrefix : "";
        optionalSuffix = record.optional != 0 ? ScriptLines::kOptionalSuffix : "";
        skip = record.runOnce != 0 ? ScriptLines::kSkipUninstall : "";
    }

    STL::String name;
    STL::String sourcePath;
    // Kept raw because it goes into a DiskPatchNote, and BackupBlock escapes the note's fields
    // when it writes them out.
    STL::String outputName;  // not escaped
    STL::String outputPath;
    STL::String escapedKey;
    STL::String escapedName;
    STL::String patchFile;
    const char* optionalPrefix;
    const char* optionalSuffix;
    const char* skip;
};

// Holds references to the caller's containers and folders, so an object must not outlive the call
// that made it. What the blocks erase or append is seen by the caller directly.
class DiskSection {
public:
    DiskSection(LineWriter& writer, const STL::String& targetFolder, const LocaleTable& locales,
                const STL::String& installFolder, const BackupFlags& backupFlags, PatchFileMap& files,
                HardDiskFileMap& hardDisk, DiskPatchNoteList& notes, BackupCopyMaps& copyMaps,
                PendingRepackQueue& first, PendingRepackQueue& second, PendingRepackQueue& third,
                const PatchSettings& settings)
        : out(writer), targetFolder(targetFolder), locales(locales), installFolder(installFolder),
          backupFlags(backupFlags), files(files), hardDisk(hardDisk), notes(notes), copyMaps(copyMaps),
          first(first), second(second), third(third), settings(settings), state(GetPatchPlanState()),
          uninstallLocation(state.uninstallLocation), ignoreBackup(state.ignoreBackupArchives)
    {
    }

    InstallerResult Run()
    {
        out.Line("");
        out.Line(ScriptLines::kDiskRule);
        out.Line(ScriptLines::kDiskHeading);
        out.Line(ScriptLines::kDiskRule);
        out.Line(ScriptLines::kDiskTargetOpen);
        // When backup archives are ignored, this section adds nothing to the copy maps, and the
        // records stay in the file map for the blocks below. The slot table ends at its first
        // empty code or when it is full.
        if (!ignoreBackup)
            for (std::size_t i = 0; i < kLocaleTableSlots && locales[i][0] != '\0'; ++i) BackupBlock(i);
        if (out.Failed()) return out.kept();
        // A universal patch gets no disk blocks, so its records are still in the map when
        // CopyPatchBlock looks for work.
        if (!settings.universal)
            for (std::size_t j = 0; j < kLocaleTableSlots && locales[j][0] != '\0'; ++j) DiskBlock(j);
        if (out.Failed()) return out.kept();
        CopyPatchBlock();
        // The closing line is left out on this path. RevertedBlock has already folded its error
        // into out, so kept() returns it.
        if (!RevertedBlock()) return out.kept();
        out.Line(ScriptLines::kDiskTargetClose);
        return out.kept();
    }

private:
    // True when a record needs the uninstall folder but none is known. Its paths would then
    // consist of the bare key, so callers must test this before they write a line for the record.
    bool UnknownUninstaller(const PatchFileRecord& record) const
    {
        return record.uninstaller != 0 && uninstallLocation.empty();
    }

    bool QueuesBackup(const PatchFileRecord& record) const { return !ignoreBackup && record.noBackup == 0; }

    // Builds a queued line whose result is stored under the record's target name. The blocks
    // differ in input0: the first and second queue pass the key as a name inside an archive, while
    // the third passes the full path of the file on the disk.
    static STL::String PendingLine(const char* format, const RecordText& text, const STL::String& input0,
                                   uint32_t size)
    {
        return ScriptLines::Fill(format, text.optionalPrefix, input0, text.patchFile, text.escapedName, size,
                                 text.optionalSuffix);
    }

    void BackupBlock(std::size_t i)
    {
        const LocaleCode& slot = locales[i];
        if (!IsBaseComponent(slot.data())) return;
        const STL::String backupName =
            GetBackupArchivePath(slot.data(), settings.sourceBaseBuildNumber.c_str(), settings.patchType);
        // A slot without a backup archive name, or whose flag is zero, leaves its records in the
        // map, so DiskBlock can still patch them from the disk.
        if (backupName.empty() || backupFlags[i] == 0) return;
        const STL::String backupPath = installFolder + backupName;

        const auto contents = state.backupContents.find(slot.data());
        BackupCopyMap& copies = copyMaps[i];
        // Collects the files that would be carried over as they are: marked as in the backup,
        // coded "base" or for this slot, and listed in the archive's contents. Without a contents
        // list no copies are gathered, but patching below goes on. A path already in the map keeps
        // its first entry.
        if (contents != state.backupContents.end()) {
            for (const auto& [path, entry] : hardDisk) {
                if (entry.inBackup == 0) continue;
                if (!IsBaseCode(entry.code) && std::strcmp(entry.code.data(), slot.data()) != 0) continue;
                if (contents->second.count(std::string(path.data(), path.size())) == 0) continue;
                copies.emplace(path, PendingRepackLine{STL::String(slot.data()), STL::String(),
                                                       ScriptLines::Fill(ScriptLines::kCopyMapLine, Escaped(path),
                                                                         entry.backupSize)});
            }
        }

        for (auto it = files.begin(); it != files.end();) {
            const STL::String& key = it->first;
            const PatchFileRecord& record = it->second;
            // Reverted records are left for RevertedBlock. An uninstaller record without its
            // folder is only passed over here; a later block drops it.
            if (!Matches(record, slot) || record.hardDisk == 0 || record.revert != 0 || UnknownUninstaller(record)) {
                ++it;
                continue;
            }
            const auto entry = FindEntryForPart(hardDisk, key, slot.data());
            // A file that is not in the backup cannot be patched from it, so its record stays for
            // the blocks that use another source.
            if (entry == hardDisk.end() || entry->second.inBackup == 0) {
                ++it;
                continue;
            }
            const RecordText text(key, record, installFolder, targetFolder, uninstallLocation);
            // The larger size is announced, so neither the stored copy nor the patched file
            // exceeds it: 500 in the backup and 800 in the record give 800.
            const uint32_t size = std::max(entry->second.backupSize, record.size);
            notes.push_back(DiskPatchNote{key, record.patchFile, text.outputName, size, record.optional != 0,
                                          record.runOnce != 0});
            first.push_back(PendingRepackLine{STL::String(slot.data()), text.patchFile,
                                              PendingLine(ScriptLines::kFirstQueueLine, text, text.escapedKey, size)});
            // The patched file takes the place of the plain copy only when it keeps its name. With
            // an alternative target the original is a separate file and its copy line stays.
            if (key == text.name) copies.erase(key);
            // key and record refer into the element being erased, so everything that uses them has
            // to come before this line; erase returns the next position to go on from.
            it = files.erase(it);
        }

        // Lines are gathered as notes first, so the archive is opened in the script only when
        // there is something to patch. The test looks at the caller's list, which therefore has to
        // be empty on entry; it is cleared below so that the next slot starts afresh.
        if (notes.empty()) return;
        out.Format(ScriptLines::kBackupComment, slot.data());
        out.Format(ScriptLines::kChannel0ArchiveOpen, Escaped(backupPath));
        for (const DiskPatchNote& note : notes) {
            out.Line(ScriptLines::Fill(ScriptLines::kArchivePatch, note.optional ? ScriptLines::kOptionalPrefix : "",
                                       note.runOnce ? ScriptLines::kSkipUninstall : "", Escaped(note.key),
                                       Escaped(note.patchFile), Escaped(note.outputPath), note.size,
                                       note.optional ? ScriptLines::kOptionalSuffix : ""));
        }
        out.Line(ScriptLines::kChannel0ArchiveClose);
        notes.clear();
    }

    void DiskBlock(std::size_t j)
    {
        const LocaleCode& slot = locales[j];
        out.Format(ScriptLines::kDiskComment, slot.data());
        const bool base = IsBaseComponent(slot.data());
        // A base record fits every slot but is erased once written, so it appears only once. With
        // slots A and B it comes out under A and is gone when B is handled.
        for (auto it = files.begin(); it != files.end();) {
            const STL::String& key = it->first;
            const PatchFileRecord& record = it->second;
            if (!Matches(record, slot) || record.hardDisk == 0 || record.revert != 0) {
                ++it;
                continue;
            }
            // Dropped without a line, because no later block could give it a folder either.
            if (UnknownUninstaller(record)) {
                it = files.erase(it);
                continue;
            }
            const RecordText text(key, record, installFolder, targetFolder, uninstallLocation);
            out.Line(ScriptLines::Fill(ScriptLines::kDiskPatch, text.optionalPrefix, text.skip, text.sourcePath,
                                       text.patchFile, text.outputPath, record.size, text.optionalSuffix));
            // The backup has to receive the patched file too, so a line is queued and the plain
            // copy of the old file is withdrawn.
            if (QueuesBackup(record)) {
                third.push_back(PendingRepackLine{STL::String(slot.data()), text.patchFile,
                                                  PendingLine(ScriptLines::kPendingLine, text, text.sourcePath,
                                                              record.size)});
                if (base) {
                    copyMaps[j].erase(key);
                } else {
                    // BackupBlock fills maps only for base component slots, so for any other slot
                    // the old copy may sit under a different index, and all the maps are searched.
                    for (BackupCopyMap& copies : copyMaps) copies.erase(key);
                }
            }
            it = files.erase(it);
        }
    }

    // The slot whose code's first four characters equal the record's, or
    // none.
    bool CodeInTable(const PatchFileRecord& record) const
    {
        // Compares at most four characters, unlike Matches, which needs the whole code to agree.
        // Codes that differ only from the fifth character on count as equal here.
        for (std::size_t i = 0; i < kLocaleTableSlots && locales[i][0] != '\0'; ++i)
            if (std::strncmp(locales[i].data(), record.code.data(), 4) == 0) return true;
        return false;
    }

    void CopyPatchBlock()
    {
        // This asks less than the loop below: records that belong to an archive or whose code is
        // not in the table count as well. The open and close lines can therefore end up with
        // nothing between them.
        const bool any = std::any_of(files.begin(), files.end(), [](const auto& item) {
            return item.second.hardDisk != 0 && item.second.revert == 0;
        });
        if (!any) return;
        out.Line(ScriptLines::kCopyComment);
        out.Line(ScriptLines::kCopyOpen);
        for (auto it = files.begin(); it != files.end();) {
            const STL::String& key = it->first;
            const PatchFileRecord& record = it->second;
            if (!CodeInTable(record) || record.hardDisk == 0 || record.revert != 0 || record.archive != 0) {
                ++it;
                continue;
            }
            // Without its folder the uninstaller's file would be written
            // relative to the root: dropped, as the other blocks drop it.
            if (UnknownUninstaller(record)) {
                it = files.erase(it);
                continue;
            }
            const RecordText text(key, record, installFolder, targetFolder, uninstallLocation);
            const STL::String& output = record.uninstaller != 0 ? uninstallLocation : targetFolder;
            out.Line(ScriptLines::Fill(ScriptLines::kCopyPatch, text.patchFile, Escaped(output + key), record.size));
            // This block does not run per slot, so the queued line carries the record's own code,
            // which is "base" whenever the test passes.
            if (QueuesBackup(record) && IsBaseCode(record.code))
                third.push_back(PendingRepackLine{STL::String(record.code.data()), text.patchFile,
                                                  PendingLine(ScriptLines::kPendingLine, text, text.sourcePath,
                                                              record.size)});
            it = files.erase(it);
        }
        out.Line(ScriptLines::kCopyClose);
    }

    // False when the base archive the reverted files need is missing: the
    // section then stops, its target left open.
    bool RevertedBlock()
    {
        const bool any = std::any_of(files.begin(), files.end(), [](const auto& item) {
            return item.second.hardDisk != 0 && item.second.revert != 0;
        });
        if (!any) return true;
        // Takes the first base component slot in the table. When there is none, nothing is
        // written, the records stay in the map and the section still ends normally.
        std::size_t k = 0;
        while (k < kLocaleTableSlots && locales[k][0] != '\0' && !IsBaseComponent(locales[k].data())) ++k;
        if (k >= kLocaleTableSlots || locales[k][0] == '\0') return true;
        const LocaleCode& slot = locales[k];
        const bool nextSlotUsed = k + 1 < kLocaleTableSlots && locales[k + 1][0] != '\0';

        const STL::String archiveName = GetComponentArchivePath(slot.data());
        const STL::String archivePath = installFolder + archiveName;
        // Checked before the archive is opened in the script, so a missing file leaves no open
        // archive element behind. An empty archive name is not checked.
        if (!archiveName.empty() && !File::IsFile(archivePath.c_str())) {
            out.Fold({kResultError, FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport}", archiveName)});
            return false;
        }
        out.Line(ScriptLines::kBaseComment);
        out.Format(ScriptLines::kChannel0ArchiveOpen, Escaped(archivePath));
        for (auto it = files.begin(); it != files.end();) {
            const STL::String& key = it->first;
            const PatchFileRecord& record = it->second;
            if (!Matches(record, slot) || record.hardDisk == 0) {
                ++it;
                continue;
            }
            if (!UnknownUninstaller(record)) {
                const RecordText text(key, record, installFolder, targetFolder, uninstallLocation);
                out.Line(ScriptLines::Fill(ScriptLines::kArchivePatch, text.optionalPrefix, text.skip,
                                           text.escapedKey, text.patchFile, text.outputPath, record.size,
                                           text.optionalSuffix));
                if (QueuesBackup(record)) {
                    second.push_back(PendingRepackLine{STL::String(slot.data()), text.patchFile,
                                                       PendingLine(ScriptLines::kPendingLine, text, text.escapedKey,
                                                                   record.size)});
                    if (key == text.name) copyMaps[k].erase(key);
                }
            }
            // A base record stays in the map when another slot follows, even though its line has
            // been written. With the base slot last in the table it is erased like the others.
            if (nextSlotUsed && IsBaseCode(record.code))
                ++it;
            else
                it = files.erase(it);
        }
        out.Line(ScriptLines::kChannel0ArchiveClose);
        return true;
    }

    ScriptOutput out;
    const STL::String& targetFolder;
    const LocaleTable& locales;
    const STL::String& installFolder;
    const BackupFlags& backupFlags;
    PatchFileMap& files;
    HardDiskFileMap& hardDisk;
    DiskPatchNoteList& notes;
    BackupCopyMaps& copyMaps;
    PendingRepackQueue& first;
    PendingRepackQueue& second;
    PendingRepackQueue& third;
    const PatchSettings& settings;
    // Members are initialised in the order they are declared, so state must stand before
    // uninstallLocation and ignoreBackup, which are both read from it.
    PatchPlanState& state;
    const STL::String& uninstallLocation;
    const bool ignoreBackup;
};

}  // namespace

InstallerResult WriteDiskPatchingSection(LineWriter& writer, const STL::String& targetFolder,
                                         const LocaleTable& locales, const STL::String& installFolder,
                                         const BackupFlags& backupFlags, PatchFileMap& files,
                                         HardDiskFileMap& hardDisk, DiskPatchNoteList& notes,
                                         BackupCopyMaps& copyMaps, PendingRepackQueue& first,
                                         PendingRepackQueue& second, PendingRepackQueue& third,
                                         const PatchSettings& settings)
{
    DiskSection section(writer, targetFolder, locales, installFolder, backupFlags, files, hardDisk, notes, copyMaps,
                        first, second, third, settings);
    return section.Run();
}

}  // namespace Corvalde::Installer::PatchList
