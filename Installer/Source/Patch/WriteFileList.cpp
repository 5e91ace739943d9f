/*
 * Plans a patch in memory and then writes the install script from that plan. WriteFileList fills
 * one PatchPlan in stages (list files, installed parts, archive patching, backup marks) and hands
 * its containers to the section writers in script order. Results are folded into one value, which
 * is also what an early return gives back. Cleanup rests on scope: once the writer exists, a
 * return ends the writer, then the plan, then closes the patch archives.
 */
#include "Patch/WriteFileList.h"

#include "Engine/StringUtilities.h"
#include "Patch/ArchivePlan.h"
#include "Patch/BackupContents.h"
#include "Patch/BackupRebuildSection.h"
#include "Patch/DiskPatchingSection.h"
#include "Patch/ListFiles.h"
#include "Patch/PatchArchiveSection.h"
#include "Patch/PlanLookups.h"
#include "Patch/ProductLayout.h"
#include "Patch/RemovalSections.h"
#include "Patch/ScriptLines.h"
#include "Quarry/QFile.h"

namespace Corvalde::Installer {

void PatchArchiveOwner::CloseAll()
{
    for (Quarry::Archive* archive : archives_)
        if (archive != nullptr) QFileCloseArchive(archive);
    // Clearing the list makes a second call harmless. WriteFileList relies on this, since it
    // closes the archives midway and again on return.
    archives_.clear();
}

// The body runs before the members are destroyed, so the containers still exist while the patched
// parts are freed.
PatchPlan::~PatchPlan() { PatchList::FreePatchedParts(); }

namespace PatchList {

namespace {

constexpr const char* kArchivesRule = "   <!-- ======================================================================== -->";
constexpr const char* kArchivesHeading = "   <!-- Patching to files in archives -->";
// This element stays open across the backup rebuild, patch archive and post-patch sections;
// WriteFileList closes it after the last of them.
constexpr const char* kArchivesTargetOpen = "   <target location=\"user\">";
constexpr const char* kArchivesTargetClose = "   </target>";

}  // namespace

InstallerResult WriteFileList(int32_t campaignCount, const STL::String& installFolder, PatchSettings settings,
                              const STL::String& targetFolder, PatchArchiveOwner& archives)
{
    InstallerResult kept;
    // Every return closes the patch archives, so none of them stays in the
    // search set that later readers use.
    struct CloseOnReturn {
        // Being declared before the plan, this guard is destroyed after it, so the archives are
        // still open while the plan is torn down.
        PatchArchiveOwner& owner;
        ~CloseOnReturn() { owner.CloseAll(); }
    } closeOnReturn{archives};
    // Declared before the writer, so that the script is flushed and closed
    // before the plan goes.
    PatchPlan plan;
    // Answers whether to stop: a result that is no failure is folded in and the run goes on.
    const auto fold = [&](const InstallerResult& result) {
        FoldResult(kept, result);
        return IsFailure(kept);
    };

    const PatchArchiveList& list = archives.list();
    // The slot handed on is the archive's position in the list, so the list must keep its order
    // while the plan is in use.
    for (std::size_t slot = 0; slot < list.size(); ++slot)
        if (fold(ReadPatchListFiles(campaignCount, plan.files, plan.hardDisk, plan.uninstaller, list[slot],
                                    static_cast<int32_t>(slot))))
            return kept;
    if (fold(GetPatchedParts(plan.locales, installFolder.c_str(), plan.files))) return kept;
    if (fold(PlanArchivePatching(installFolder.c_str(), plan.files, settings))) return kept;
    if (!GetPatchPlanState().ignoreBackupArchives) {
        for (std::size_t i = 0; i < kLocaleTableSlots; ++i) {
            const char* code = plan.locales[i].data();
            // Empty slots and codes that are no base component have no backup to mark. The index i
            // is shared by locales and backupFlags.
            if (code[0] == '\0' || !IsBaseComponent(code)) continue;
            const STL::String name =
                GetBackupArchivePath(code, settings.sourceBaseBuildNumber.c_str(), settings.patchType);
            if (name.empty()) continue;
            if (fold(MarkBackupFiles(installFolder, installFolder + ToInstallerPath(name), code, plan.backupFlags[i],
                                     plan.hardDisk)))
                return kept;
        }
    }

    LineWriter writer;
    // These four calls are not guarded by fold, so a failure in one is kept while the others still
    // run.
    FoldResult(kept, WriteSetupSection(writer, settings));
    FoldResult(kept, WriteHardDiskRemovalSection(writer, settings, targetFolder));
    FoldResult(kept, WriteLeftoverCleanupSection(writer, targetFolder, plan.locales));
    FoldResult(kept, WritePatchArchivesSection(writer, list, plan.openArchives));
    // The engine opens the channel-1 archives again from the written paths.
    archives.CloseAll();
    if (IsFailure(kept)) return kept;

    if (fold(WritePatchNotesSection(writer, targetFolder, plan.notes))) return kept;
    // The copy maps and the three queues are still empty here, as no earlier call was given them.
    // What the backup rebuild section finds in them comes from this call, so the two cannot change
    // places.
    if (fold(WriteDiskPatchingSection(writer, targetFolder, plan.locales, installFolder, plan.backupFlags, plan.files,
                                      plan.hardDisk, plan.notes, plan.copyMaps, plan.first, plan.second, plan.third,
                                      settings)))
        return kept;
    for (const char* line : {"", kArchivesRule, kArchivesHeading, kArchivesRule, kArchivesTargetOpen})
        FoldResult(kept, writer.WriteLine(line));
    if (fold(WriteBackupRebuildSection(writer, plan.locales, installFolder, settings, plan.backupFlags, plan.copyMaps,
                                       plan.first, plan.second, plan.third)))
        return kept;
    if (fold(WritePatchArchiveSection(writer, targetFolder, plan.locales, settings, plan.files))) return kept;
    if (fold(WritePostPatchSection(writer, settings))) return kept;
    FoldResult(kept, writer.WriteLine(kArchivesTargetClose));
    // openArchives starts at 0 and was handed out before only to WritePatchArchivesSection, so
    // that section has to come first.
    FoldResult(kept, WriteClosingSection(writer, plan.openArchives));
    return kept;
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
