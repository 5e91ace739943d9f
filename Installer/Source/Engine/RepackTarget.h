// Where repack output goes: a plain file, a resource fork or an archive.
//
// The engine holds the current target in InstallerState; the repack
// pipeline makes the targets. Every output item goes through one sequence:
// Open, any number of Write calls, then Close or Abort, all with the handle
// that Open returned.
#pragma once

#include <cstdint>

#include "Engine/ConflictResolution.h"
#include "Engine/InstallerResult.h"

struct QFileHandle;

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

class UninstallInfo;

class RepackTarget {
public:
    // An archive-library file handle: the disk file's for the file and fork
    // targets, the member's for the archive target; null when nothing was
    // opened.
    struct OpenResult {
        InstallerResult result;
        QFileHandle* handle = nullptr;
    };

    RepackTarget(const ConflictResolution& conflict, UninstallInfo* uninstall)
        : conflict(conflict), uninstall(uninstall)
    {
    }
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;
    virtual ~RepackTarget() = default;

    // True when the target stores compressed data: only then does a chain
    // get a compress stage before its write.
    virtual bool TakesCompressedData() { return false; }
    // Registers one output item (its "to" name) with the conflict manager.
    virtual InstallerResult ConflictCheckFile(const char* name) = 0;
    // Registers the container itself with the conflict manager.
    virtual InstallerResult ConflictCheckTarget() = 0;
    // The archive file-creation flags for an output item.
    virtual uint32_t ShouldCompress(const char* name, uint32_t flags)
    {
        (void)name;
        return flags;
    }
    // Starts one output item of size bytes. options holds keys and values
    // alternating, separated by '/'.
    virtual OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                            uint32_t flags) = 0;
    virtual InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) = 0;
    virtual InstallerResult Close(QFileHandle* handle) = 0;
    // Drops the item after a failure; nothing of it stays.
    virtual InstallerResult Abort(QFileHandle* handle) = 0;
    // Per-item check before the install writes, and work after it.
    virtual InstallerResult PreflightFile(const char* name) = 0;
    virtual InstallerResult PostflightFile(const char* name) = 0;
    // A compressor on the target's archive; targets without one fail.
    virtual InstallerResult OpenCompressor(uint32_t size, uint32_t flags, QFileHandle** out);
    // Ends the target's use (an archive target finishes its pending jobs and
    // its archive first) and disposes of the target object itself: the
    // caller must not touch the pointer afterwards.
    virtual InstallerResult ReleaseTarget() = 0;
    // Multipliers of a repack's install-duration weight and disk bytes.
    virtual float GetDurationFactor() = 0;
    virtual float GetDiskSpaceFactor() = 0;
    // Copies an archived file into the target's archive under name.
    virtual InstallerResult DoQPKCopy(QFileHandle* source, const char* name);
    // The target's archive, opened on first use.
    virtual InstallerResult GetQPKArchive(Quarry::Archive** out);

protected:
    ConflictResolution conflict;
    // The repack_into element's; not owned, it outlives the target.
    UninstallInfo* uninstall;
};

}  // namespace Corvalde::Installer
