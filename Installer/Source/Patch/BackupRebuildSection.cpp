/*
 * Writes script text through one ScriptOutput, which also gathers the result of the writing. Each
 * base slot gets at most one container, and inside it the sources follow in a fixed order: old
 * backup, base archive, disk. The lines come ready-made from the queues; this code only selects
 * them by slot, groups them by source and puts progress lines in between.
 */
#include "Patch/BackupRebuildSection.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Path.h"
#include "Engine/StringUtilities.h"
#include "Patch/ProductLayout.h"
#include "Patch/ProgressMessages.h"
#include "Patch/ScriptLines.h"

namespace Corvalde::Installer::PatchList {

namespace {

// Taken by value because EscapeXML changes its argument in place; the caller's path stays
// unescaped.
STL::String Escaped(STL::String text)
{
    EscapeXML(text);
    return text;
}

// A "base" line belongs to every slot, so it is written again in each container that is rebuilt.
bool OfSlot(const PendingRepackLine& entry, const char* slot)
{
    return entry.code == "base" || entry.code == slot;
}

// Keeps the last announced extension between lines. One emitter serves a whole container, so the
// extension carries over from one source to the next, and a new container starts afresh with
// kNoExtension. It holds references and must not outlive the output or the container name.
class Emitter {
public:
    Emitter(ScriptOutput& out, const char* slot, const STL::String& container)
        : out(out), slot(slot), container(container), last(ScriptLines::kNoExtension)
    {
    }

    void Emit(const PendingRepackLine& entry)
    {
        if (!OfSlot(entry, slot)) return;
        STL::String message;
        if (MakeProgressMessage(true, File::FindExtensionConst(entry.escapedPatchFile.c_str()), last,
                                container.c_str(), message))
            out.Format(ScriptLines::kProgressLine, message);
        out.Line(entry.line);
    }

private:
    ScriptOutput& out;
    const char* slot;
    const STL::String& container;
    STL::String last;
};

}  // namespace

InstallerResult WriteBackupRebuildSection(LineWriter& writer, const LocaleTable& locales,
                                          const STL::String& installFolder, const PatchSettings& settings,
                                          const BackupFlags& backupFlags, const BackupCopyMaps& copyMaps,
                                          const PendingRepackQueue& first, const PendingRepackQueue& second,
                                          const PendingRepackQueue& third)
{
    ScriptOutput out(writer);
    out.Line("");
    out.Line(ScriptLines::kBackupRule);
    out.Line(ScriptLines::kBackupHeading);
    out.Line(ScriptLines::kBackupRule);
    // Codes of zero or below are returned as a plain success; only a positive code reaches the
    // caller with its text.
    if (GetPatchPlanState().ignoreBackupArchives) return out.kept().code <= 0 ? InstallerResult{} : out.kept();

    for (std::size_t i = 0; i < kLocaleTableSlots && locales[i][0] != '\0'; ++i) {
        const char* slot = locales[i].data();
        if (!IsBaseComponent(slot)) continue;
        const STL::String container =
            GetBackupArchivePathForRange(slot, settings.destBaseBuildNumber.c_str(), settings.patchType);
        if (container.empty()) continue;
        // Files to copy are not reason enough for a rebuild: with all three queues empty the slot
        // is skipped even if its copy map has entries.
        if (first.empty() && second.empty() && third.empty()) continue;
        // The old backup is named after the build being patched from, the container after the
        // build being patched to. Only the paths that are read get the install folder in front.
        const STL::String oldBackup =
            installFolder + GetBackupArchivePath(slot, settings.sourceBaseBuildNumber.c_str(), settings.patchType);
        const STL::String baseArchive = installFolder + GetComponentArchivePath(slot);

        out.Line(ScriptLines::kUpdatingBackup);
        out.Format(ScriptLines::kBackupRepackInto, Escaped(container));
        Emitter emitter(out, slot, container);
        // Looks for a line of this slot, not just any line, so that the old backup is not opened
        // when neither the first queue nor the copy map has something to take from it.
        const bool firstOfSlot =
            std::any_of(first.begin(), first.end(), [&](const PendingRepackLine& e) { return OfSlot(e, slot); });
        // Flags and copy maps are parallel to the locale table and share its index i.
        if (backupFlags[i] != 0 && (firstOfSlot || !copyMaps[i].empty())) {
            out.Format(ScriptLines::kBackupArchiveOpen, Escaped(oldBackup));
            for (const auto& item : copyMaps[i]) emitter.Emit(item.second);
            for (const PendingRepackLine& entry : first) emitter.Emit(entry);
            out.Line(ScriptLines::kBackupArchiveClose);
        }
        if (!second.empty()) {
            out.Format(ScriptLines::kBackupArchiveOpen, Escaped(baseArchive));
            for (const PendingRepackLine& entry : second) emitter.Emit(entry);
            out.Line(ScriptLines::kBackupArchiveClose);
        }
        // These lines stand outside any archive block but still inside the container.
        for (const PendingRepackLine& entry : third) emitter.Emit(entry);
        out.Line(ScriptLines::kBackupRepackClose);
    }
    return out.kept().code <= 0 ? InstallerResult{} : out.kept();
}

}  // namespace Corvalde::Installer::PatchList
