// Writes each output item into the data fork or the resource fork of a
// file at the target path followed directly by the item's name, through
// the item's working file in the current pass.
//
// 1. The fork comes from the file name of the item's source: "DF." for the
//    data fork, "RF." for the resource fork, in any case. Anything else,
//    an empty source name included, fails the open.
// 2. A data-fork item may end in a 32-byte trailer (little-endian words:
//    magic 0x5245563A at 0; at 8 the flags: 0x1 the trailer is not data,
//    0x2 type and creator at 12 and 16 are valid, 0x8 the Finder flags in
//    bits 16-31 are valid). Only the item's last 32 bytes can be one, so
//    each Write holds its last 32 bytes back and Close examines them.
// 3. Close flushes the item, cuts it to the bytes really written, and adds
//    the announced size rounded up to 4096 to the consumed total; an
//    aborted item is emptied and adds nothing.
// 4. One item is open at a time; the target takes no lock.
#pragma once

#include <cstdint>

#include "Engine/InstallerFile.h"
#include "Engine/RepackTarget.h"

namespace Corvalde::Installer {

class ForkTarget : public RepackTarget {
public:
    static constexpr uint32_t kTrailerSize = 32;
    static constexpr uint32_t kTrailerMagic = 0x5245563A;

    static ForkTarget* Create(const ConflictResolution& conflict, UninstallInfo* uninstall);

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

private:
    ForkTarget(const ConflictResolution& conflict, UninstallInfo* uninstall);

    InstallerResult CheckHandle(QFileHandle* handle, const char* where) const;
    InstallerResult WriteBytes(const uint8_t* bytes, uint32_t size);
    // The held-back tail of a data-fork item: a trailer's settings, and
    // the tail itself unless the trailer says it is not data.
    InstallerResult FinishTail();
    void ResetItem();

    InstallerFile file;
    bool resourceFork = false;
    uint32_t expectedSize = 0;
    uint64_t bytesWritten = 0;
    uint8_t tail[kTrailerSize] = {};
    uint32_t tailSize = 0;
};

}  // namespace Corvalde::Installer
