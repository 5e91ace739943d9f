/*
 * Reads the list files of a patch archive into one plan, keyed by path, and refuses names that
 * would leave the product folder. patch.lst creates the records; the other lists of the archive
 * then erase some of them or set flags on them, so it has to be read first. The optional flag is
 * only given to records that hdfiles.lst has already marked, which fixes the order of those two.
 * Each reader fetches the text and passes it to a parser that also works on memory alone. Refused
 * lines become warnings and the parsing goes on, while a read error ends the archive.
 */
#include "Patch/ListFiles.h"

#include <cstring>
#include <functional>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/String.h"
#include "Engine/LineReader.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "Quarry/Archive.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Installer {

namespace {

// A warning is kept only when nothing as bad came before, so that the first
// offending line is the one named; errors fold as usual.
void Combine(InstallerResult& kept, InstallerResult next)
{
    if (next.code == kResultWarning && kept.code == kResultWarning) return;
    FoldResult(kept, std::move(next));
}

// The brace only selects the wording. Every other refusal, such as an absolute path or an empty
// name, shares the second message.
InstallerResult Refused(const char* list, const STL::String& name)
{
    const bool brace = name.find_first_of("{}") != STL::String::npos;
    return {kResultWarning,
            brace ? FormatUIString("The list file %s names \"%s\", which holds a symbol; the line is ignored. "
                                   "(ReadPatchListFiles)",
                                   list, name)
                  : FormatUIString("The list file %s names \"%s\", which leaves the product folder; the line is "
                                   "ignored. (ReadPatchListFiles)",
                                   list, name)};
}

InstallerResult NoSlot(int32_t slot)
{
    return {kResultError, FormatUIString("No patch archive in slot %d. (ReadPatchListFiles)", slot)};
}

// Calls each for every line of two or more characters.
template <class Each>
void ForEachLine(const uint8_t* data, uint32_t size, Each each)
{
    LineReader reader;
    reader.Attach(data, size);
    while (!reader.AtEnd()) {
        const STL::String line = reader.ReadLine();
        if (line.size() < 2) continue;
        each(line);
    }
}

// Lists of whole names: each for every line that names a contained path;
// the others are refused into the result.
template <class Each>
InstallerResult ForEachListedName(const uint8_t* data, uint32_t size, const char* list, Each each)
{
    InstallerResult kept;
    ForEachLine(data, size, [&](const STL::String& line) {
        // Leaves the lambda for this line only; the lines after it are still read.
        if (!IsContainedListName(line, false)) return Combine(kept, Refused(list, line));
        each(line);
    });
    return kept;
}

// Fields count from 0: in "a.txt;p/a.bin;enUS", field 0 is "a.txt" and field 2 is "enUS".
STL::String Field(const STL::String& line, uint32_t n) { return GetToken(line.c_str(), ';', n); }

// The list read whole from the archive, then parsed.
template <class Parse>
InstallerResult ReadList(const char* name, Quarry::Archive* archive, int32_t slot, Parse parse)
{
    if (archive == nullptr) return NoSlot(slot);
    Util::Buffer<0, uint8_t> text;
    InstallerResult kept = QPKFile::ReadWholeFile(name, archive, text);
    // Only a code above the warning ends here. A read that merely warned is still parsed, and its
    // warning takes part in the combined result.
    if (kept.code > kResultWarning) return kept;
    Combine(kept, parse(text.data, text.size));
    return kept;
}

// Every record under key whose code passes.
template <class Each>
void ForEachRecord(PatchFileMap& files, const STL::String& key, Each each)
{
    // The whole range is walked, not just the first match, because the callers tell the records
    // under one key apart by their flags or code.
    const auto range = files.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) each(it->second);
}

// The size of the patch file in the open archives, 0 when it is not there
// or cannot be measured. Asked of the archive layer directly: a miss is the
// common case and needs no message.
uint32_t PatchFileSize(const STL::String& name)
{
    QFileHandle* file = nullptr;
    if (QFileOpenFile(nullptr, name.c_str(), 0, &file) == 0 || file == nullptr) return 0;
    uint32_t size = 0;
    // A failed measurement must not return early, since the handle still has to be closed below.
    if (QPKFile::GetFileSize(size, file).code > kResultWarning) size = 0;
    QFileCloseFile(file);
    return size;
}

}  // namespace

// Walks the parts of the name and counts how deep it stands. "a\..\b" goes 1, 0, 1 and passes;
// "a\..\..\b" goes 1, 0, -1 and is refused. Nothing is looked up on disk, so the answer depends on
// the text alone.
bool IsContainedListName(const STL::String& name, bool mayBeEmpty)
{
    if (name.find_first_of("{}") != STL::String::npos) return false;
    if (name.empty()) return mayBeEmpty;
    if (name[0] == '/' || name[0] == '\\') return false;
    if (name.find(':') != STL::String::npos) return false;  // a drive, or a stream
    int32_t depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == STL::String::npos) end = name.size();
        const std::string_view part(name.data() + start, end - start);
        if (part == "..") {
            // Tested at each step and not on the final depth: "..\a" would end at 0 again, yet it
            // has already left the folder.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            // Empty parts, from doubled or trailing separators, and "." do not count as a level;
            // otherwise "a\.\..\.." would seem to stay inside.
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

namespace PatchList {

// Understands two kinds of line. "D:" starts a line with a path and a code, which only gives a
// record built from the code. Any other line holds target, patch file, code and alternative
// target, in that order. A refused field drops its whole line before anything enters the plan.
InstallerResult ParsePatchLstText(const uint8_t* data, uint32_t size, const char* viewFolder, PatchFileMap& files,
                                  int32_t slot)
{
    InstallerResult kept;
    ForEachLine(data, size, [&](const STL::String& line) {
        STL::String t0 = Field(line, 0);
        // The prefix has to come off before the containment check, which refuses any name with a
        // colon.
        if (t0.size() >= 2 && t0[0] == 'D' && t0[1] == ':') {
            t0.erase(0, 2);
            const STL::String code = Field(line, 1);
            if (!IsContainedListName(t0, false)) return Combine(kept, Refused("patch.lst", t0));
            // The code field is a four-character code, one separator character and an optional
            // folder, so the folder starts at index 5. With "enUS\Sub" and "old.txt" the path
            // becomes "Sub\old.txt"; a bare "enUS" leaves it alone.
            if (code.size() > 5) {
                const STL::String folder = code.substr(5);
                if (!IsContainedListName(folder, false)) return Combine(kept, Refused("patch.lst", code));
                t0 = folder + "\\" + t0;
                if (!IsContainedListName(t0, false)) return Combine(kept, Refused("patch.lst", t0));
            }
            files.emplace(ToPosixPath(t0), PatchFileRecord(code.c_str()));
            return;
        }
        const STL::String patchFile = ToPosixPath(Field(line, 1));
        STL::String code = Field(line, 2);
        const STL::String alternative = Field(line, 3);
        if (!IsContainedListName(t0, false)) return Combine(kept, Refused("patch.lst", t0));
        // The patch file was converted before the check, so the warning takes the field again to
        // quote the line as the list has it.
        if (!IsContainedListName(patchFile, true)) return Combine(kept, Refused("patch.lst", Field(line, 1)));
        if (!IsContainedListName(alternative, true)) return Combine(kept, Refused("patch.lst", alternative));

        PatchFileRecord record;
        // Compared with the target as listed, before a folder is put in front and before the
        // separators are converted. Case does not matter.
        record.runOnce = String::EqualNoCase(t0.c_str(), "Settings\\RunOnce.cfg") ? 1 : 0;
        STL::String key = t0;
        if (code.size() > 5) {
            // Here the text after the code is a flag and not a folder. "enUS:nobackup" is cut back
            // to "enUS", so neither the key nor the sub-folder taken from the code below sees the
            // word.
            if (code.compare(5, STL::String::npos, "nobackup") == 0) {
                code.resize(4);
                record.noBackup = 1;
            } else {
                const STL::String folder = code.substr(5);
                if (!IsContainedListName(folder, false)) return Combine(kept, Refused("patch.lst", code));
                // Only the key gets the folder; the record's target keeps the bare path. For
                // "a.txt" with code "enUS\Sub" the plan key is built from "Sub\a.txt" and the
                // target from "a.txt", and the script writer later chooses between the two as
                // patch source.
                key = folder + "\\" + t0;
                if (!IsContainedListName(key, false)) return Combine(kept, Refused("patch.lst", key));
            }
        }
        // The size is asked for under the name as listed, without the view folder.
        record.size = PatchFileSize(patchFile);
        // The two are joined as they are, so viewFolder has to bring its own trailing separator.
        record.patchFile = viewFolder != nullptr && viewFolder[0] != '\0' ? viewFolder + patchFile : patchFile;
        record.code = MakeLocaleCode(code.c_str());
        record.subFolder = SubFolderOf(code.c_str());
        record.target = ToPosixPath(t0);
        record.alternativeTarget = alternative;
        record.listArchive = slot;
        files.emplace(ToPosixPath(key), std::move(record));
    });
    return kept;
}

InstallerResult ReadPatchLst(PatchFileMap& files, Quarry::Archive* archive, int32_t slot)
{
    // Checked here as well as in ReadList, because the archive is asked for its view folder before
    // ReadList runs.
    if (archive == nullptr) return NoSlot(slot);
    // A view of a bundle's component reads its patch files below the
    // component's folder.
    const Quarry::Archive* held = Quarry::GetArchivePtr(archive, false);
    const std::string view = held != nullptr ? held->ViewFolder() : std::string();
    return ReadList("patch.lst", archive, slot, [&](const uint8_t* data, uint32_t size) {
        return ParsePatchLstText(data, size, view.c_str(), files, slot);
    });
}

InstallerResult ParseExpansionOnlyText(const uint8_t* data, uint32_t size, const char* listName, PatchFileMap& files)
{
    // Erasing by key removes all records of that path, whatever their code. The line must match
    // the key, so a file listed with a folder in its code has to be named with that folder.
    return ForEachListedName(data, size, listName, [&](const STL::String& line) { files.erase(ToPosixPath(line)); });
}

InstallerResult RemoveExpansionOnlyFiles(const char* listName, PatchFileMap& files, Quarry::Archive* archive,
                                         int32_t slot)
{
    // No list name means there is nothing to remove, which is a success and not a missing list.
    if (listName == nullptr || listName[0] == '\0') return {};
    return ReadList(listName, archive, slot, [&](const uint8_t* data, uint32_t size) {
        return ParseExpansionOnlyText(data, size, listName, files);
    });
}

InstallerResult ParseHdFilesText(const uint8_t* data, uint32_t size, PatchFileMap& files, HardDiskFileMap& hardDisk,
                                 UninstallerFileSet& uninstaller)
{
    InstallerResult kept;
    ForEachLine(data, size, [&](const STL::String& line) {
        const STL::String t0 = Field(line, 0);
        const STL::String code = Field(line, 1);
        if (!IsContainedListName(t0, false)) return Combine(kept, Refused("hdfiles.lst", t0));
        const STL::String key = ToPosixPath(t0);
        // Entered even when the plan has no record for the path; the flag below needs both the
        // path and the code to match.
        hardDisk.emplace(key, HardDiskFileEntry{0, MakeLocaleCode(code.c_str()), 0});
        ForEachRecord(files, key, [&](PatchFileRecord& record) {
            if (code == CodeText(record.code)) record.hardDisk = 1;
        });
    });
    // Runs after all lines, since a record counts as uninstaller only once it has the hard-disk
    // flag. An "Uninstall.exe" in patch.lst that hdfiles.lst does not name stays unmarked. Names
    // the caller already put in the set are treated the same way.
    uninstaller.emplace("Uninstall.exe");
    uninstaller.emplace("UninstallLocalization.xml");
    for (const STL::String& name : uninstaller)
        ForEachRecord(files, ToPosixPath(name), [](PatchFileRecord& record) {
            if (record.hardDisk != 0) record.uninstaller = 1;
        });
    return kept;
}

InstallerResult ReadHdFilesLst(PatchFileMap& files, HardDiskFileMap& hardDisk, UninstallerFileSet& uninstaller,
                               Quarry::Archive* archive, int32_t slot)
{
    return ReadList("hdfiles.lst", archive, slot, [&](const uint8_t* data, uint32_t size) {
        return ParseHdFilesText(data, size, files, hardDisk, uninstaller);
    });
}

InstallerResult ParseOptionalText(const uint8_t* data, uint32_t size, PatchFileMap& files)
{
    return ForEachListedName(data, size, "optional.lst", [&](const STL::String& line) {
        ForEachRecord(files, ToPosixPath(line), [](PatchFileRecord& record) {
            if (record.hardDisk != 0) record.optional = 1;
        });
    });
}

InstallerResult ReadOptionalLst(PatchFileMap& files, Quarry::Archive* archive, int32_t slot)
{
    return ReadList("optional.lst", archive, slot,
                    [&](const uint8_t* data, uint32_t size) { return ParseOptionalText(data, size, files); });
}

InstallerResult ParseRevertText(const uint8_t* data, uint32_t size, PatchFileMap& files)
{
    InstallerResult kept;
    ForEachLine(data, size, [&](const STL::String& line) {
        STL::String path = Field(line, 0);
        const STL::String part = Field(line, 1);
        if (!IsContainedListName(path, false)) return Combine(kept, Refused("revert.lst", path));
        if (part.size() > 5) {
            // Builds the path as patch.lst builds its keys: "a.txt;enUS\Sub" looks for
            // "Sub\a.txt". The joined path is then checked as a whole, which covers the folder
            // too.
            path = part.substr(5) + "\\" + path;
            if (!IsContainedListName(path, false)) return Combine(kept, Refused("revert.lst", path));
        }
        const auto found = FindPlanEntry(files, path, part.c_str());
        // A line that matches no entry is passed over without a warning.
        if (found != files.end()) found->second.revert = 1;
    });
    return kept;
}

InstallerResult ReadRevertList(PatchFileMap& files, Quarry::Archive* archive, int32_t slot)
{
    return ReadList("revert.lst", archive, slot,
                    [&](const uint8_t* data, uint32_t size) { return ParseRevertText(data, size, files); });
}

InstallerResult ParseDeleteText(const uint8_t* data, uint32_t size, DeleteSet& names)
{
    // "F:" marks a folder to delete whole; the name after it is what must
    // stay inside the product folder.
    InstallerResult kept;
    ForEachLine(data, size, [&](const STL::String& line) {
        // Reading two characters is within bounds because ForEachLine drops shorter lines. A bare
        // "F:" leaves an empty name and is refused.
        const bool folder = line[0] == 'F' && line[1] == ':';
        if (!IsContainedListName(folder ? line.substr(2) : line, false)) return Combine(kept, Refused("delete.lst", line));
        // Stored with its "F:" prefix, so that users of the set can still tell folders from files.
        names.insert(line);
    });
    return kept;
}

InstallerResult ReadDeleteList(DeleteSet& names)
{
    Util::Buffer<0, uint8_t> text;
    InstallerResult kept = QPKFile::ReadWholeFileAnyArchive("delete.lst", text);
    if (kept.code > kResultWarning) return kept;
    Combine(kept, ParseDeleteText(text.data, text.size, names));
    return kept;
}

// An error returns at once and leaves in the maps whatever the earlier lists put there, so the
// plan is complete only when the code is no worse than a warning.
InstallerResult ReadPatchListFiles(int32_t campaignCount, PatchFileMap& files, HardDiskFileMap& hardDisk,
                                   UninstallerFileSet& uninstaller, Quarry::Archive* archive, int32_t slot)
{
    if (archive == nullptr) return NoSlot(slot);
    InstallerResult kept;
    Combine(kept, ReadPatchLst(files, archive, slot));
    if (kept.code > kResultWarning) return kept;

    InstallerResult expansion;
    // Takes out the files of the campaigns above the count: with 1 the lists numbered 2 and 3 are
    // applied, with 0 all three, and with 3 or more the loop does not run.
    for (int32_t n = campaignCount + 1; n <= 3; ++n) {
        expansion = RemoveExpansionOnlyFiles(GetListFileName(n), files, archive, slot);
        if (expansion.code > kResultMessage) break;
    }
    Combine(kept, std::move(expansion));
    if (kept.code > kResultWarning) return kept;

    Combine(kept, ReadRevertList(files, archive, slot));
    if (kept.code > kResultWarning) return kept;
    Combine(kept, ReadHdFilesLst(files, hardDisk, uninstaller, archive, slot));
    if (kept.code > kResultWarning) return kept;
    Combine(kept, ReadOptionalLst(files, archive, slot));
    return kept;
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
