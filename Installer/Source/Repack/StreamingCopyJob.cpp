/*
 * Copies one item from an open input file to the repack target, piece by piece. StreamItem checks
 * the size, may read a first piece to learn the item's byte range, opens the item and then
 * alternates between two lambdas: readWithRetry fills the current piece, and writeOut passes on
 * the part of it that belongs to the item. They share the pointer to the current piece, which
 * writeOut moves to the other buffer when a digest is taken. After a good open, each return path
 * makes one Abort or one Close.
 */
#include "Repack/StreamingCopyJob.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/Thread.h"
#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/ApplyPatch.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/MediaRetry.h"
#include "Repack/ReadJob.h"

namespace Corvalde::Installer {

namespace {

constexpr int64_t kLargest32 = 0xFFFFFFFFll;

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The item's MD5, taken on a thread of its own beside the copy: a piece is
// hashed while the next one is read and written, so the check costs no
// pass of its own. Without a thread the piece is hashed at once.
class PieceDigest {
public:
    PieceDigest() = default;
    // Not copyable, because a running thread holds a pointer to this object.
    PieceDigest(const PieceDigest&) = delete;
    PieceDigest& operator=(const PieceDigest&) = delete;
    // A copy that ends early may leave a piece being hashed; its thread has to finish before the
    // object goes away.
    ~PieceDigest() { Wait(); }

    // The bytes must stay as they are until the next Add or Final.
    void Add(const uint8_t* bytes, uint32_t count)
    {
        // Pieces must enter the digest in order, and Run reads the pending fields without a lock,
        // so the previous piece has to be done before they change.
        Wait();
        pending = bytes;
        pendingCount = count;
        if (!Thread::Create(&PieceDigest::Run, this, &thread, "item digest")) {
            // Null tells Wait that there is nothing to join, since Run is then finished before Add
            // returns.
            thread = nullptr;
            Run(this);
        }
    }
    void Final(uint8_t* digest)
    {
        Wait();
        Hash::MD5::Final(context, digest);
    }

private:
    static uint32_t Run(void* parameter)
    {
        auto* self = static_cast<PieceDigest*>(parameter);
        Hash::MD5::Update(self->context, self->pending, self->pendingCount);
        return 0;
    }
    void Wait()
    {
        if (thread == nullptr) return;
        Thread::Join(thread);
        Thread::Release(thread);
        thread = nullptr;
    }

    Hash::MD5::Context context;
    const uint8_t* pending = nullptr;
    uint32_t pendingCount = 0;
    Thread::ThreadRecord* thread = nullptr;
};

}  // namespace

bool StreamingCopyJob::StreamItem(const StreamPlan& plan)
{
    HQFileJobData* input = InputAs<HQFileJobData>(0);
    RepackTarget* target = plan.target;
    if (input == nullptr || target == nullptr) {
        ReportStatus(MissingInput(plan.where));
        return false;
    }
    QFileHandle* file = input->GetHandle();
    // A file without a unit has no size to ask for; the -1 sends it down the media error path
    // below.
    const int64_t decoded = QFileGetUnit(file) != nullptr ? QFileGetFileSize(file) : -1;
    if (decoded < 0) {
        ReportStatus(ReadJob::MediaError(file, plan.where));
        return false;
    }
    if (decoded > kLargest32) {
        const STL::String member = ToPosixPath(STL::String(TextOrEmpty(IOUnitGetName(file))));
        ReportStatus(InstallerResult{
            kResultError, FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (%s)", member, plan.where)});
        return false;
    }
    const auto fileSize = static_cast<uint32_t>(decoded);
    // A small item gets a buffer of its own size: a file of 3000 bytes takes 3000, not 10485760.
    const uint32_t pieceSize = std::min(fileSize, kPieceSize);
    Jobs::RefPtr<ManagedBuffer<0>> pieces[2] = {Jobs::RefPtr<ManagedBuffer<0>>(new ManagedBuffer<0>(pieceSize)), {}};
    uint8_t* piece = pieces[0]->data;
    MediaRetry& retry = mediaRetry != nullptr ? *mediaRetry : MediaRetry::Default();
    InstallerResult status;
    // Counts over the whole item and is not set back by a good read, so the number given to the
    // retry keeps growing.
    uint32_t failures = 0;
    bool reopen = false;
    // A read of nothing before the end is a medium that ended early.
    const auto readWithRetry = [&](uint32_t count, uint32_t& read) {
        for (;;) {
            if (reopen) {
                ReopenArchive(file);
                reopen = false;
            }
            read = 0;
            if (ReadPiece(file, piece, count, read) && read != 0) return true;
            // Held outside the lambda, because StreamItem reports it once the retry has given up.
            status = ReadJob::MediaError(file, plan.where);
            if (!retry.NextAttempt(++failures, IsNotStreaming(), status.message, reopen)) return false;
        }
    };

    ItemSpan span;
    span.size = fileSize;
    uint32_t firstRead = 0;
    // An empty file has no first piece: the rule is not asked, and the span stays at 0 bytes.
    if (plan.firstPiece != nullptr && fileSize != 0) {
        if (!readWithRetry(std::min(fileSize, kPieceSize), firstRead)) {
            ReportStatus(status);
            return false;
        }
        const InstallerResult planned = plan.firstPiece(plan.name, piece, firstRead, fileSize, span);
        if (IsFailure(planned)) {
            ReportStatus(planned);
            return false;
        }
    }
    const RepackTarget::OpenResult open = target->Open(plan.name, plan.sourceName, span.size, plan.options, 0);
    if (open.result.code > kResultMessage) {
        // A warned Open may have made the item: it must not stay open for
        // the next item of the block.
        if (open.handle != nullptr) target->Abort(open.handle);
        ReportStatus(open.result);
        return false;
    }
    // The item is the file's bytes [skip, end).
    const uint64_t end = uint64_t(span.skip) + span.size;
    // Counts bytes of the file, skipped ones included, not bytes written.
    uint64_t consumed = 0;
    // A second piece only when one is hashed while the next is read.
    if (span.checkDigest) pieces[1] = Jobs::RefPtr<ManagedBuffer<0>>(new ManagedBuffer<0>(pieceSize));
    // Declared after the pieces so that it is destroyed before them: its destructor joins a thread
    // that may still be reading one of the buffers.
    PieceDigest digest;
    bool writeFailed = false;
    const auto writeOut = [&](uint32_t read) {
        // With skip 100 and size 500, end is 600. A first read of 400 gives from 100 and to 400,
        // so 300 bytes go out; a second of 200 gives from 400 and to 600, so all 200 do.
        const uint64_t from = std::max<uint64_t>(consumed, span.skip);
        const uint64_t to = std::min<uint64_t>(consumed + read, end);
        consumed += read;
        // A read that lies wholly in the skipped bytes writes nothing, yet the copy goes on.
        if (to <= from) return true;
        // consumed is already past this read, so consumed - read is the file offset of the piece's
        // first byte.
        const uint8_t* bytes = piece + (from - (consumed - read));
        const auto count = static_cast<uint32_t>(to - from);
        const InstallerResult written = target->Write(open.handle, bytes, count);
        if (!IsFailure(written)) {
            if (span.checkDigest) {
                // Add first waits for the piece before this one, so the other buffer is free when
                // the next read begins.
                digest.Add(bytes, count);
                // The next read goes into the other piece.
                piece = pieces[piece == pieces[0]->data ? 1 : 0]->data;
            }
            return true;
        }
        ReportStatus(written);
        writeFailed = true;
        return false;
    };
    bool going = firstRead == 0 || writeOut(firstRead);
    while (going && consumed < end) {
        uint32_t read = 0;
        going = readWithRetry(static_cast<uint32_t>(std::min<uint64_t>(end - consumed, kPieceSize)), read) &&
                writeOut(read);
    }
    if (plan.advanceProgress) AdvanceProgress(plan.weight);
    if (consumed < end) {
        // Nothing of a short copy may be committed.
        target->Abort(open.handle);
        // A failed write has reported itself already; a failed read has only left its error in
        // status.
        if (!writeFailed) ReportStatus(status);
        return false;
    }
    if (span.checkDigest) {
        uint8_t actual[Hash::MD5::kDigestSize];
        digest.Final(actual);
        InstallerResult checked;
        CheckTargetDigest(checked, plan.name, span.digest, actual, plan.where);
        if (IsFailure(checked)) {
            target->Abort(open.handle);
            ReportStatus(checked);
            return false;
        }
    }
    const InstallerResult closed = target->Close(open.handle);
    if (IsFailure(closed)) {
        ReportStatus(closed);
        return false;
    }
    return true;
}

bool StreamingCopyJob::ReadPiece(QFileHandle* file, void* bytes, uint32_t count, uint32_t& read)
{
    read = 0;
    return QFileReadFile(file, bytes, count, &read);
}

void StreamingCopyJob::ReopenArchive(QFileHandle* file)
{
    // Without an archive nothing is reopened, and the next attempt reads from the same handle.
    Quarry::Archive* archive = QFileGetFileArchive(file);
    if (archive != nullptr) QFileReopenArchive(archive);
}

bool StreamingCopyJob::IsNotStreaming() { return !IsStreamingInitialized(); }

}  // namespace Corvalde::Installer
