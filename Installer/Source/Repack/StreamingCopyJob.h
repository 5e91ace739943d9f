// The copy loop of the jobs that stream one item through the repack target
// in 10 MiB pieces, so that at most one piece of it is in memory: the
// pass-through job and the copy-patch job. They differ only in what the
// plan says; the loop is this one.
//
// 1. A decoded size of 2^32 or more fails before anything is opened.
// 2. With a first-piece rule, the first piece is read before Open and the
//    rule says which bytes of the file are the item (they begin after a
//    skip) and its size, which is what Open announces; the item is exactly
//    that many bytes and the rest of the file is not read. Without one the
//    item is the whole file, opened before the first read.
// 3. The item is opened with the located source name and the repack's
//    options; an Open above code 1 fails the job, and a handle it made
//    anyway is aborted first.
// 4. The copy is complete only when the item's last byte was read; a read
//    of 0 bytes before that is a failed read. Failed reads follow the
//    media retry (MediaRetry.h), numbered by failure, and a retry goes on
//    from where the failed read left off.
// 5. A write above code 2 ends the copy at once. A copy that did not
//    complete, or whose digest the plan expected and did not get, is
//    aborted, so nothing partial is committed; only a complete one is
//    closed, and a failed close fails the job. Every failure is reported
//    once.
// 6. An expected digest is taken on a helper thread, one piece behind the
//    copy, with a second piece buffer; otherwise one piece is in memory.
// 7. Runs on the single write worker.
#pragma once
#include <cstdint>
#include "Engine/InstallerResult.h"
#include "Repack/InstallerJob.h"

struct QFileHandle;

namespace Corvalde::Installer {

class MediaRetry;
class RepackTarget;

class StreamingCopyJob : public InstallerJob {
public:
    static constexpr uint32_t kPieceSize = 10485760;

    using InstallerJob::InstallerJob;

    // Tests replace the retry's services; null restores the default.
    void SetMediaRetry(MediaRetry* retry) { mediaRetry = retry; }

    // Which bytes of the file make the item.
    struct ItemSpan {
        uint32_t skip = 0;
        uint32_t size = 0;
        // The MD5 the item's bytes must have.
        bool checkDigest = false;
        uint8_t digest[16] = {};
    };
    // Looks at the first piece (count bytes of a file of fileSize) and
    // fills span; a failure fails the job before anything is opened.
    using FirstPieceRule = InstallerResult (*)(const char* name, const uint8_t* piece, uint32_t count,
                                               uint32_t fileSize, ItemSpan& span);

    struct StreamPlan {
        RepackTarget* target = nullptr;
        const char* name = "";
        const char* sourceName = "";
        const char* options = "";
        // The job in failure texts, "PassThroughJob::Execute" say.
        const char* where = "";
        // Null: the item is the whole file.
        FirstPieceRule firstPiece = nullptr;
        // The progress step after the copy, whatever its outcome.
        bool advanceProgress = false;
        float weight = 0.0f;
    };

protected:
    // Copies input 0 (an HQFileJobData opened for decoded bytes) as plan
    // says; false after reporting a failure.
    bool StreamItem(const StreamPlan& plan);

    // One read of up to count bytes at the file's position; false on a
    // failed read.
    virtual bool ReadPiece(QFileHandle* file, void* bytes, uint32_t count, uint32_t& read);
    virtual void ReopenArchive(QFileHandle* file);
    virtual bool IsNotStreaming();

private:
    MediaRetry* mediaRetry = nullptr;
};

}  // namespace Corvalde::Installer
