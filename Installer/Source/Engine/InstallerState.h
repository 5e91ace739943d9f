// The one process-wide record of the running install script.
//
// 1. Built before main by its source file's static initialiser (after a use
//    of the core file module) and destroyed at exit: Reset first, then the
//    members in reverse order, so the job controller goes last.
// 2. The script part (channel archives, repack target, disc, paths, pass
//    number, archive priority) is torn down after every phase by
//    ResetScriptState; Reset clears the run part as well between
//    installations.
// 3. Takes no lock: the engine, install and main threads use it in turn.
//    The status queue carries its own mutex and is shared freely.
// 4. The archive view is a cache of pointers into one channel's stack and
//    the common archives. Every change of those arrays marks it dirty
//    first, so a stale pointer is never handed out.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/ThreadSafeQueue.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerResult.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

using StatusQueue = Util::ThreadSafeQueue<InstallerStatus>;

// One open archive on a channel's stack, or among the common archives.
struct ArchiveStackEntry {
    Quarry::Archive* archive;  // may be null
    uint32_t priority;         // kCommonArchivePriority for common archives
};

using ArchiveStack = std::vector<ArchiveStackEntry, Memory::AllocSTL<ArchiveStackEntry>>;
using ArchiveView = std::vector<ArchiveStackEntry*, Memory::AllocSTL<ArchiveStackEntry*>>;

class InstallerState {
public:
    static constexpr int32_t kChannelCount = 8;
    static constexpr uint32_t kCommonArchivePriority = 0xFFFFFFFFu;
    static constexpr uint32_t kInitialArchivePriority = 6000;
    static constexpr uint32_t kDefaultSizeLimitForJob = 20971520;

    InstallerState() = default;
    // Reset, then the members in reverse order.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // First member, so built first and destroyed last; the destructor
    // aborts its jobs before the members after it go.
    InstallerJobController jobController;
    // Pushed by jobs on worker threads, drained by the phase runner.
    StatusQueue statusQueue;
    // Archives opened by the script, per channel, oldest first.
    std::array<ArchiveStack, kChannelCount> archiveStacks;
    // Archives seen by every channel, each with priority 0xFFFFFFFF.
    ArchiveStack commonArchives;
    // Built by GetArchiveView; valid only while archiveViewDirty is false.
    ArchiveView archiveView;
    // The current output target; null outside a repack_into block.
    RepackTarget* repackTarget = nullptr;
    // The disc last requested.
    STL::String discCheckFile;
    STL::String discTitle;
    STL::String discName;
    // The write-cache backup of the archive open as repack target.
    STL::String repackBackupPath;
    // Stored as its setter gives it (installer form).
    STL::String installFolder;
    STL::String uninstallFolder;
    // Source files are found at sourcePath + basePath + name.
    STL::String sourcePath;
    STL::String basePath;
    STL::String targetPath;
    // Bit 0 clear: shortcuts that carry their own flag are left out.
    int32_t shortcutSwitch = 1;
    // Whoever opens a script archive adds 1 first and opens it with the
    // new value, so the newest archive has the highest priority.
    uint32_t archivePriority = kInitialArchivePriority;
    int32_t nonfatalDepth = 0;
    // Pass blocks entered so far in the phase; 0 outside every pass.
    int32_t passNumber = 0;
    // Bytes that repack targets have written.
    uint64_t consumedDiskSpace = 0;
    // Uninstall XML lines appended while operations validate.
    StringList uninstallEntries;
    // 0 run once; otherwise start-up runs again after an installation that
    // was not stopped (1 from the patch command file, 2 from the planner).
    int32_t restartMode = 0;
    // The patch being applied, shown with the progress bar.
    STL::String currentPatchText;
    // Every change of a channel stack or of commonArchives sets it first.
    bool archiveViewDirty = true;
    int32_t archiveViewChannel = 0;
    // Copied into every games-explorer task when it is created.
    STL::String gamesExplorerText;
    // Launched when the application quits (slashes, not backslashes).
    STL::String launchOnShutdownCommand;
    // Set by the execute phase only (to 0 and the list's length);
    // FileOperation::CountExecuted adds 1 to the first.
    int32_t executedOperations = 0;
    int32_t phaseOperationCount = 0;
    // Bytes of a single job; the product data may replace it.
    uint32_t sizeLimitForJob = kDefaultSizeLimitForJob;
    // Defaults that every file-association task starts from; nothing in the
    // engine sets them, and resets keep them.
    STL::String fileAssociationExtension;
    STL::String fileAssociationFileType;
    STL::String fileAssociationExecutable;
    STL::String fileAssociationIconIndex;

    InstallerJobController& GetJobController() { return jobController; }

    // Stores the pointer; a previous target is not released.
    void SetRepackTarget(RepackTarget* target) { repackTarget = target; }
    RepackTarget* GetRepackTarget() const { return repackTarget; }
    // The current target's ReleaseTarget (which disposes of the target),
    // then the pointer is cleared; that call's result. {0, ""} with no
    // target.
    InstallerResult ReleaseRepackTarget();

    bool IsNonfatal() const { return nonfatalDepth != 0; }
    void EnterNonfatal() { ++nonfatalDepth; }
    void LeaveNonfatal() { --nonfatalDepth; }

    void SetCurrentDisc(std::string_view checkFile, std::string_view title, std::string_view name);
    void ClearCurrentDisc();

    // Appends {archive, archivePriority} to the channel's stack; the caller
    // has already added 1 to archivePriority and opened the archive with
    // it. A channel outside 0-7 asserts and changes nothing.
    void PushArchive(int32_t channel, Quarry::Archive* archive);
    // Appends {archive, 0xFFFFFFFF} to the common archives.
    void PushCommonArchive(Quarry::Archive* archive);
    // The top entry with the highest priority over the eight stacks (ties:
    // the lower channel; priority 0 is never chosen); null when none.
    ArchiveStackEntry* GetLatestArchiveEntry();
    // The channel's stack from oldest to newest, then the common archives
    // in the order they were added. Rebuilt only when dirty or asked for
    // another channel. A channel outside 0-7 asserts and gives an empty
    // view, the cache left as it was.
    const ArchiveView& GetArchiveView(int32_t channel);
    // Removes the newest entry over all channels and closes its archive;
    // code 3 when every stack is empty. The entry is gone either way.
    InstallerResult PopArchive();
    // Closes the common archives, newest first. A failed close ends it with
    // that error and leaves the older entries in place.
    InstallerResult PopCommonArchives();

    // End of a phase: the channel archives, the repack target, the disc and
    // the three paths go; archivePriority and passNumber start again.
    // Common archives, folders, counters and switches stay.
    void ResetScriptState();
    // Between installations: ResetScriptState, the run part (folders,
    // shortcut switch, uninstall lines, nonfatal depth, consumed bytes) and
    // the common archives. Every close failure is ignored.
    void Reset();

    // Null empties the command; otherwise it is stored with '\' as '/'.
    void SetLaunchOnShutdownCommand(const char* command);

private:
    // Channel and index of the newest entry; false when none.
    bool FindLatestArchive(int32_t& channel, std::size_t& index);
    // Closes archive after taking its display name; the close failure text.
    static InstallerResult CloseArchive(Quarry::Archive* archive);
};

// The global instance.
InstallerState& GetInstallerState();

}  // namespace Corvalde::Installer
