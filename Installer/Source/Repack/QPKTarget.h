// Writes each output item as a member of one archive on disk, the block's
// container. The archive file as a whole is registered with the conflict
// manager; its members are not.
//
// 1. The archive is opened on first use (created when its working file is
//    empty). A mutex guards that open and every read of the pointer, since
//    the write worker and the install thread both ask for it.
// 2. Members are compressed unless their extension names data that is
//    already compressed (qpk, avi, zip, mp3, smk, bik, in any case).
// 3. ReleaseTarget drains the jobs, then flushes, closes and measures the
//    archive, or drops its buffers after a stop; it always deletes the
//    target. Only a growth of the file counts as consumed space.
#pragma once

#include <cstdint>
#include <mutex>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/RepackTarget.h"

namespace Corvalde::Installer {

class QPKTarget : public RepackTarget {
public:
    // path is the joined container path; options are not used.
    static QPKTarget* Create(const char* path, const ConflictResolution& conflict, UninstallInfo* uninstall,
                             const char* options);

    bool TakesCompressedData() override { return true; }
    InstallerResult ConflictCheckFile(const char* name) override;
    InstallerResult ConflictCheckTarget() override;
    uint32_t ShouldCompress(const char* name, uint32_t flags) override;
    OpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                    uint32_t flags) override;
    InstallerResult Write(QFileHandle* handle, const void* bytes, uint32_t size) override;
    InstallerResult Close(QFileHandle* handle) override;
    InstallerResult Abort(QFileHandle* handle) override;
    InstallerResult PreflightFile(const char* name) override;
    InstallerResult PostflightFile(const char* name) override;
    InstallerResult OpenCompressor(uint32_t size, uint32_t flags, QFileHandle** out) override;
    InstallerResult ReleaseTarget() override;
    float GetDurationFactor() override { return 6.0f; }
    float GetDiskSpaceFactor() override { return 0.5f; }
    InstallerResult DoQPKCopy(QFileHandle* source, const char* name) override;
    InstallerResult GetQPKArchive(Quarry::Archive** out) override;

    // Adds the archive file's growth since the last measure to the consumed
    // total; a file that shrank adds nothing.
    InstallerResult ReportConsumedDiskSpace(QFileHandle* file);

protected:
    QPKTarget(const char* path, const ConflictResolution& conflict, UninstallInfo* uninstall);
    ~QPKTarget() override = default;

    // The archive's own file handle; tests replace it to make it fail.
    virtual bool GetArchiveFile(Quarry::Archive* archive, QFileHandle** out);

private:
    InstallerResult OpenArchiveLocked();

    std::mutex archiveLock;
    Quarry::Archive* archive = nullptr;
    STL::String path;
    int64_t sizeAtOpen = 0;
};

}  // namespace Corvalde::Installer
