// The install-script writer of a patch: reads the list files of the patch
// archives into one plan, completes it from the product's archives and the
// backup, and writes InstallerFileList.xml section by section.
//
// 1. The plan's containers live in one PatchPlan owned by the call; every
//    return path releases them and the installed-locale table.
// 2. The patch archives are owned by the call as well: closed once their
//    elements are written, and on every earlier return, in list order, so
//    none stays in the open-archive search set after the writer.
// 3. A failure while the script is being opened (header up to the patch
//    archives' elements) lets the rest of those sections run; the run stops
//    after the archives are closed. Any later section's failure stops it.
#pragma once

#include <cstdint>
#include <utility>

#include "Engine/InstallerResult.h"
#include "Patch/PatchFileRecord.h"
#include "Patch/PatchSettings.h"
#include "Patch/ScriptQueues.h"
#include "Patch/ScriptSections.h"

namespace Corvalde::Installer {

// Patch archives that close, in list order, when the owner ends or
// CloseAll is called.
class PatchArchiveOwner {
public:
    explicit PatchArchiveOwner(PatchArchiveList archives = {}) : archives_(std::move(archives)) {}
    ~PatchArchiveOwner() { CloseAll(); }
    PatchArchiveOwner(const PatchArchiveOwner&) = delete;
    PatchArchiveOwner& operator=(const PatchArchiveOwner&) = delete;

    void Add(Quarry::Archive* archive) { archives_.push_back(archive); }
    void CloseAll();
    const PatchArchiveList& list() const { return archives_; }
    bool empty() const { return archives_.empty(); }

private:
    PatchArchiveList archives_;
};

// What the writer builds and its sections fill and consume, for one call.
struct PatchPlan {
    PatchPlan() = default;
    ~PatchPlan();
    PatchPlan(const PatchPlan&) = delete;
    PatchPlan& operator=(const PatchPlan&) = delete;

    PatchFileMap files;
    HardDiskFileMap hardDisk;
    UninstallerFileSet uninstaller;
    LocaleTable locales{};
    BackupFlags backupFlags{};
    DiskPatchNoteList notes;
    BackupCopyMaps copyMaps;
    PendingRepackQueue first;
    PendingRepackQueue second;
    PendingRepackQueue third;
    int32_t openArchives = 0;
};

namespace PatchList {

// installFolder and targetFolder: installer form, ending in "\". Every
// handle of archives is closed before the call returns.
InstallerResult WriteFileList(int32_t campaignCount, const STL::String& installFolder, PatchSettings settings,
                              const STL::String& targetFolder, PatchArchiveOwner& archives);

}  // namespace PatchList

}  // namespace Corvalde::Installer
