// The first stage of an in-memory chain: loads the stored bytes of a
// member (opened with flag 0x400) into a buffer. The only stage that
// touches the source medium, so the only one that retries.
//
// 1. The stored size is checked before anything is allocated: 2^32 or
//    more fails with the over-4-GB text, an empty handle and a size that
//    does not fit between the member's data position and the end of its
//    archive file (a file on disk: its own size) fail with the media error
//    at once. A damaged block table never reaches the allocator.
// 2. Every read starts at the member's first byte and must deliver the
//    whole size; a short read is a failed read, so no uninitialised tail
//    is ever passed on.
// 3. Failed reads follow the media retry (MediaRetry.h), numbered by
//    read: read 1 at once, read 2 after the retry line, later reads after
//    the media step. Giving up reports the last read's media error.
// 4. A member without an archive (a file on disk) skips the reopen, and
//    the disk name comes from its own path.
#pragma once

#include <cstdint>

#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

struct QFileHandle;

namespace Corvalde::Installer {

class MediaRetry;

class ReadJob : public InstallerJob {
public:
    explicit ReadJob(uint32_t line) : InstallerJob(1, line) {}

    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kRead; }

    // Tests replace the retry's services; null restores the default.
    void SetMediaRetry(MediaRetry* retry) { mediaRetry = retry; }

    // The media error of a failed read of file, as the job reports it.
    static InstallerResult MediaError(QFileHandle* file, const char* where);

protected:
    // One read of count bytes from the member's start; false unless all
    // of them came.
    virtual bool ReadStored(QFileHandle* file, void* bytes, uint32_t count);
    virtual void ReopenArchive(QFileHandle* file);
    virtual bool IsNotStreaming();

private:
    MediaRetry* mediaRetry = nullptr;
};

}  // namespace Corvalde::Installer
