/*
 * Writes the part of the install script that rebuilds the patch archives, one repack element per
 * locale. Within an element come delete markers, entries migrated from existing archives, plain
 * copies and finally patches grouped by source archive. The passes share one plan and take out
 * each entry they write, so a later pass only meets what is left, and the caller gets back a
 * reduced plan. Output errors are collected by ScriptOutput and looked at after each group of
 * entries, not after each line.
 */
#include "Patch/PatchArchiveSection.h"

#include <cstring>
#include <set>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/StringUtilities.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "Patch/ProgressMessages.h"
#include "Patch/ScriptLines.h"

namespace Corvalde::Installer::PatchList {

namespace {

// Takes its argument by value because EscapeXML changes the text in place; the plan's own keys and
// names must stay unescaped for later lookups.
STL::String Escaped(STL::String text)
{
    EscapeXML(text);
    return text;
}

// The pooled name of the record's archive; "" for none.
STL::String ArchiveName(const PatchFileRecord& record)
{
    const STL::String* name = GetPatchPlanState().pool.Text(record.archive);
    return name != nullptr ? *name : STL::String();
}

const char* ExtensionOf(const STL::String& key)
{
    const char* extension = File::FindExtensionConst(key.c_str());
    return extension != nullptr ? extension : "";
}

// A pass that wrote no entry does not stop the run, even if an error is already kept.
bool Stopped(const ScriptOutput& out, bool wrote) { return wrote && out.kept().code > kResultWarning; }

using NameSet = std::set<STL::String, std::less<>, Memory::AllocSTL<STL::String>>;

// Writes the inside of one locale's repack element. It holds references only, so the code,
// container, settings and plan must outlive it, and it erases from the caller's plan as it goes.
class SlotWriter {
public:
    SlotWriter(ScriptOutput& out, const LocaleCode& code, const STL::String& container, const PatchSettings& settings,
               PatchFileMap& files)
        : out_(out), code_(code), container_(container), settings_(settings), files_(files)
    {
    }

    // False when a checkpoint found the kept code above 2.
    bool Write()
    {
        // Deletions and migrations go first because they erase their entries. A delete record
        // without an archive would otherwise be taken for a copy patch below.
        WriteDeleteMarkers();
        if (!WriteMigrated()) return false;
        out_.Line(ScriptLines::kApplyPatchesComment);
        // Started again so that the progress lines for patches do not depend on where migration
        // ended; the copies and all archive groups then share it.
        last_ = ScriptLines::kNoExtension;
        PatchFileMap copies;
        NameSet names;
        for (auto it = files_.begin(); it != files_.end();) {
            if (!OfSlot(it->second)) {
                ++it;
                continue;
            }
            if (it->second.archive == 0) {
                // The iterator moves on before its node leaves the map, as extracting would
                // invalidate it. The record is moved over, not copied.
                copies.insert(files_.extract(it++));
                continue;
            }
            // The set keeps each archive name once and sorted, so the groups come out in name
            // order and not in plan order.
            names.insert(ArchiveName(it->second));
            ++it;
        }
        if (!WriteCopyPatches(copies)) return false;
        for (const STL::String& name : names)
            if (!WriteArchiveGroup(name)) return false;
        return true;
    }

private:
    bool SameCode(const PatchFileRecord& record) const { return record.code == code_; }
    // Hard-disk files are held back from the patch passes and stay in the plan. Deletions and
    // migrations ask for the code alone.
    bool OfSlot(const PatchFileRecord& record) const { return SameCode(record) && record.hardDisk == 0; }

    void Progress(bool migrating, const STL::String& key, const char* format)
    {
        STL::String message;
        if (MakeProgressMessage(migrating, ExtensionOf(key), last_, container_.c_str(), message))
            out_.Format(format, message);
    }

    void WriteDeleteMarkers()
    {
        out_.Line(ScriptLines::kDeleteMarkerComment);
        for (auto it = files_.begin(); it != files_.end();) {
            if (it->second.deleted == 0 || !SameCode(it->second)) {
                ++it;
                continue;
            }
            out_.Format(ScriptLines::kDeleteMarker, Escaped(it->first));
            it = files_.erase(it);
        }
    }

    bool WriteMigrated()
    {
        out_.Line(ScriptLines::kMigrateComment);
        last_ = ScriptLines::kNoExtension;
        bool migrated = false;
        // Each round takes the archive of the first carried entry left and writes all entries that
        // share it. With archives 5, 7, 5 the first round writes entries one and three, the second
        // entry two, and the third finds nothing and ends the loop. Erasing written entries is
        // what makes it finish.
        for (;;) {
            bool opened = false;
            uint32_t archive = 0;
            for (auto it = files_.begin(); it != files_.end();) {
                const PatchFileRecord& record = it->second;
                if (record.carried == 0 || !SameCode(record) || (opened && record.archive != archive)) {
                    ++it;
                    continue;
                }
                if (!opened) {
                    opened = true;
                    archive = record.archive;
                    out_.Format(ScriptLines::kTargetArchiveOpen, Escaped(ArchiveName(record)));
                }
                Progress(true, it->first, ScriptLines::kProgressLine);
                out_.Format(ScriptLines::kMigrateLine, Escaped(it->first), record.size);
                it = files_.erase(it);
            }
            if (!opened) break;
            migrated = true;
            out_.Line(ScriptLines::kTargetArchiveClose);
        }
        return !Stopped(out_, migrated);
    }

    bool WriteCopyPatches(PatchFileMap& copies)
    {
        out_.Line(ScriptLines::kCopyPatchComment);
        bool wrote = false;
        for (auto it = copies.begin(); it != copies.end(); it = copies.erase(it)) {
            Progress(false, it->first, ScriptLines::kProgressLine);
            out_.Format(ScriptLines::kCopyPatchLine, Escaped(it->second.patchFile), Escaped(it->first),
                        it->second.size);
            wrote = true;
        }
        return !Stopped(out_, wrote);
    }

    // The patterns of the archives a view's lines also read, for the slot
    // and the destination base build.
    STL::String OptionalArchive(int32_t number) const
    {
        // Number 0 stands for the pattern without a number; the others are filled into the
        // numbered one.
        const STL::String pattern = number == 0 ? STL::String(ScriptLines::kViewUnnumberedPattern)
                                                : ScriptLines::Fill(ScriptLines::kViewNumberedPattern, number);
        STL::String path =
            ExpandArchiveNamePattern(pattern.c_str(), code_.data(), settings_.destBaseBuildNumber.c_str());
        StripTrailingSeparators(path);
        return path;
    }

    bool WriteArchiveGroup(const STL::String& name)
    {
        static constexpr int32_t kOptionalNumbers[] = {0, 2, 3, 4};
        bool opened = false;
        STL::String view;
        for (auto it = files_.begin(); it != files_.end();) {
            const PatchFileRecord& record = it->second;
            if (!OfSlot(record) || record.archive == 0 || ArchiveName(record) != name) {
                ++it;
                continue;
            }
            if (!opened) {
                opened = true;
                // Settled once, by the group's first record, because the opening lines are written
                // only once. A sub-folder alone is not enough: with patch index 0 no view is used
                // and no optional archives are opened.
                if (!record.subFolder.empty() && settings_.patchIndex > 0)
                    view = ScriptLines::Fill(ScriptLines::kViewAttribute, Escaped(record.subFolder));
                out_.Format(ScriptLines::kPatchesFromComment, Escaped(name));
                out_.Format(ScriptLines::kTargetArchiveOpen, Escaped(name));
                if (!view.empty())
                    for (int32_t number : kOptionalNumbers)
                        out_.Format(ScriptLines::kOptionalTargetArchiveOpen, Escaped(OptionalArchive(number)), view);
            }
            Progress(false, it->first, ScriptLines::kGroupProgressLine);
            // The key may carry a folder that the target lacks, for example "Sub/a.txt" against
            // "a.txt"; the flag selects the key as the place to read the old file from.
            const STL::String& source = record.alternativeSource != 0 ? it->first : record.target;
            out_.Format(ScriptLines::kGroupPatchLine, Escaped(source), Escaped(record.patchFile), Escaped(it->first),
                        record.size);
            // The references record and source point into this entry, so it may go only after its
            // line is written.
            it = files_.erase(it);
        }
        // A stop leaves the opened elements unclosed; Write passes it up and the section ends with
        // the kept result.
        if (Stopped(out_, opened)) return false;
        if (opened) {
            // One closing for the group's own archive and, with a view, one for each of the four
            // in kOptionalNumbers. A change to that list has to change the 5 as well, or the
            // script's elements no longer balance.
            const int closings = view.empty() ? 1 : 5;
            for (int i = 0; i < closings; ++i) out_.Line(ScriptLines::kTargetArchiveClose);
        }
        return true;
    }

    ScriptOutput& out_;
    const LocaleCode& code_;
    const STL::String& container_;
    const PatchSettings& settings_;
    PatchFileMap& files_;
    STL::String last_;
};

}  // namespace

InstallerResult WritePatchArchiveSection(LineWriter& writer, const STL::String& installFolder,
                                         const LocaleTable& locales, const PatchSettings& settings,
                                         PatchFileMap& files)
{
    ScriptOutput out(writer);
    out.Line("");
    out.Line(ScriptLines::kPatchArchiveRule);
    out.Line(ScriptLines::kPatchArchiveHeading);
    out.Line(ScriptLines::kPatchArchiveRule);

    for (std::size_t i = 0; i < kLocaleTableSlots; ++i) {
        // Written entries leave the plan, so it can run empty before the locales do; the first
        // empty code also ends the table.
        if (files.empty()) break;
        const LocaleCode& code = locales[i];
        if (code[0] == '\0') break;
        if (!HasActiveEntryForLocale(files, code.data())) continue;
        const bool base = String::EqualNoCase(code.data(), "base");
        const STL::String container = GetPatchArchivePath(base, settings.patchIndex, code.data(),
                                                          settings.destBaseBuildNumber.c_str(), settings.patchType);
        // Without a container path nothing is written for this locale, and its entries stay in the
        // plan.
        if (container.empty()) continue;

        out.Line("");
        out.Line(ScriptLines::kLocaleRule);
        out.Format(ScriptLines::kWritePatchesTo, Escaped(container));
        out.Line(ScriptLines::kLocaleRule);
        out.Format(ScriptLines::kPatchRepackInto, Escaped(container));
        if (settings.patchIndex > 0) {
            // Patch index 2 looks for the archive of index 1 below installFolder, which must end
            // in a separator for the join. A missing one only adds a warning line to the script,
            // and the locale is still written.
            const STL::String previous = GetPatchArchivePath(base, settings.patchIndex - 1, code.data(),
                                                             settings.destBaseBuildNumber.c_str(), settings.patchType);
            if (!File::IsFile(ToPosixPath(installFolder + previous).c_str()))
                out.Format(ScriptLines::kMissingPreviousWarning, Escaped(File::FindFileNameConst(container.c_str())),
                           Escaped(File::FindFileNameConst(previous.c_str())));
        }
        SlotWriter slot(out, code, container, settings, files);
        if (!slot.Write()) return out.kept();
        out.Line(ScriptLines::kPatchRepackClose);
    }
    // A kept code of 0 or below is returned as a default result; messages and warnings go back to
    // the caller as they were kept.
    return out.kept().code <= 0 ? InstallerResult{} : out.kept();
}

}  // namespace Corvalde::Installer::PatchList
