// Writes each output item as a plain file at the target path followed
// directly by the item's name, through the item's working file in the
// current pass.
//
// 1. Options are walked as key/value pairs split at '/', the block's first
//    and then the item's own, so an item's own type and creator win. Only
//    "type_and_creator" with an 8-character value is read.
// 2. Close flushes the item, cuts it to the bytes really written, and adds
//    those bytes rounded up to 4096 to the consumed total; an aborted item
//    is emptied and adds nothing.
// 3. One item is open at a time; the target takes no lock.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerFile.h"
#include "Engine/RepackTarget.h"

namespace Corvalde::Installer {

class FileTarget : public RepackTarget {
public:
    // options are the repack_into element's.
    static FileTarget* Create(const ConflictResolution& conflict, UninstallInfo* uninstall, const char* options);

    InstallerResult ConflictCheckFile(const char* name) override;
    InstallerResult ConflictCheckTarget() override;
    OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                    uint32_t flags) override;
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override;
    InstallerResult Close(QFileHandle* handle) override;
    InstallerResult Abort(QFileHandle* handle) override;
    InstallerResult PreflightFile(const char* name) override;
    InstallerResult PostflightFile(const char* name) override;
    InstallerResult ReleaseTarget() override;
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

    // Bytes rounded up to whole 4096-byte blocks, as the disk counts them.
    static uint64_t RoundToBlocks(uint64_t bytes);

private:
    FileTarget(const ConflictResolution& conflict, UninstallInfo* uninstall, const char* options);

    InstallerResult ApplyOptions(const char* options);
    InstallerResult CheckHandle(QFileHandle* handle, const char* where) const;

    STL::String blockOptions;
    InstallerFile file;
    uint64_t bytesWritten = 0;
};

}  // namespace Corvalde::Installer
