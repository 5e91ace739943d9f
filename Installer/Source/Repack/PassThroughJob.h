// Copies an input too large for an in-memory chain: one job reads the
// decoded bytes in 10 MiB pieces and writes each through the repack target
// at once, so at most one piece of the item is in memory.
//
// 1. The item is opened with the located source name and the repack's
//    options, as an in-memory chain's write would open it. A decoded size
//    of 2^32 or more fails before anything is opened.
// 2. An Open above code 1 fails the job; a handle it made anyway is
//    aborted first.
// 3. The copy is complete only when as many bytes as the size were read;
//    a read of 0 bytes before that is a failed read. Failed reads follow
//    the media retry (MediaRetry.h), numbered by failure, and a retry goes
//    on from where the failed read left off.
// 4. A write above code 2 ends the copy at once. A copy that did not
//    complete is aborted, so nothing partial is committed; only a
//    complete one is closed, and a failed close fails the job.
// 5. The progress step runs whatever the outcome. Runs on the single
//    write worker.
#pragma once
#include <cstdint>
#include "Corvalde/Sys/Allocator_STL.h"
#include "Repack/InstallerJob.h"
#include "Repack/JobTypes.h"

struct QFileHandle;

namespace Corvalde::Installer {

class MediaRetry;
class RepackTarget;

class PassThroughJob : public InstallerJob {
public:
    static constexpr uint32_t kPieceSize = 10485760;

    // name is the item's ("to"), sourceName the located input's.
    PassThroughJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                   float weight, uint32_t line);
    bool Execute() override;
    uint32_t GetType() override { return JobTypes::kPassThrough; }

    // Tests replace the retry's services; null restores the default.
    void SetMediaRetry(MediaRetry* retry) { mediaRetry = retry; }

protected:
    // One read of up to count bytes at the file's position; false on a
    // failed read.
    virtual bool ReadPiece(QFileHandle* file, void* bytes, uint32_t count, uint32_t& read);
    virtual void ReopenArchive(QFileHandle* file);
    virtual bool IsNotStreaming();

private:
    struct PassThroughRecord {
        RepackTarget* target;
        STL::String name;
        STL::String sourceName;
        STL::String options;
        float weight;
    };

    PassThroughRecord record;
    MediaRetry* mediaRetry = nullptr;
};

}  // namespace Corvalde::Installer
