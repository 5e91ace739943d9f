// The one process-wide record of the running install script.
//
// Built before main by its source file's static initialiser and destroyed at
// exit. Takes no lock: the engine, install and main threads use it in turn.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/ThreadSafeQueue.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

using StatusQueue = Util::ThreadSafeQueue<InstallerStatus>;

// One open archive on a channel's stack, or among the common archives.
struct ArchiveStackEntry {
    Quarry::Archive* archive;
    uint32_t priority;
};

class InstallerState {
public:
    InstallerState() = default;
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Set by the execute phase only (to 0 and the list's length);
    // FileOperation::CountExecuted adds 1 to the first.
    int32_t executedOperations = 0;
    int32_t phaseOperationCount = 0;

    // Pushed by jobs on worker threads, drained by the phase runner.
    StatusQueue statusQueue;
    // Archives seen by every channel, each with priority 0xFFFFFFFF.
    std::vector<ArchiveStackEntry, Memory::AllocSTL<ArchiveStackEntry>> commonArchives;
    // Every change of a channel stack or of commonArchives sets it first,
    // so the cached archive view never hands out a stale entry.
    bool archiveViewDirty = true;
    // Whoever opens a script archive adds 1 first and opens it with the
    // new value.
    uint32_t archivePriority = 6000;
    // Pass blocks entered so far in the phase; 0 outside every pass.
    int32_t passNumber = 0;
    // Bytes that repack targets have written.
    uint64_t consumedDiskSpace = 0;
    // The write-cache backup of the archive open as repack target.
    STL::String repackBackupPath;

    // Appends {archive, 0xFFFFFFFF} and marks the view dirty.
    void PushCommonArchive(Quarry::Archive* archive);
    // Closes the common archives, newest first. A failed close ends it with
    // that error and leaves the older entries in place.
    InstallerResult PopCommonArchives();
};

// The global instance.
InstallerState& GetInstallerState();

}  // namespace Corvalde::Installer
