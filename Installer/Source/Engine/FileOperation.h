// Base class of every install-script operation.
//
// The script parser makes one object per element; the phase runner calls the
// same phase operation on every object of the list in turn. The virtual
// operations are declared in the order the engine documents them in.
#pragma once

#include <cstdint>

#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class FileOperation {
public:
    FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;
    virtual ~FileOperation();

    virtual InstallerResult Validate() = 0;
    // Sets weight and byteCount; by default both stay 0, so the operation
    // takes no room on the progress bar and needs no disk space.
    virtual InstallerResult CalculateDiskSpaceAndInstallDuration();
    virtual InstallerResult ConflictCheck();
    virtual InstallerResult Preflight();
    virtual InstallerResult Preload();
    // Pushes this operation's slice of the progress bar at the accumulator
    // and moves the accumulator past it; the runner pops it when pushed.
    virtual void BeginProgress(bool& pushed);
    virtual void CountExecuted();
    virtual InstallerResult Execute() = 0;
    virtual InstallerResult Postflight();
    // Bit 2: drain the job queue before Execute; bit 4: drain again after a
    // result that is not yet a failure.
    virtual uint32_t GetJobSyncFlags();

    // Share of the install duration; the runner normalises the list to 1.
    float weight = 0.0f;
    // Bytes of disk space needed; 64-bit because one target can exceed 4 GiB.
    uint64_t byteCount = 0;
};

enum JobSyncFlags : uint32_t {
    kJobSyncNone = 1,
    kJobSyncBefore = 2,
    kJobSyncAfter = 4,
};

}  // namespace Corvalde::Installer
