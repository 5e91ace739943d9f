#include "Repack/StreamingCopyJob.h"

#include <algorithm>
#include <cstring>

#include "Corvalde/Sys/Hash.h"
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
    Jobs::RefPtr<ManagedBuffer<0>> piece(new ManagedBuffer<0>(std::min(fileSize, kPieceSize)));
    MediaRetry& retry = mediaRetry != nullptr ? *mediaRetry : MediaRetry::Default();
    InstallerResult status;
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
            if (ReadPiece(file, piece->data, count, read) && read != 0) return true;
            status = ReadJob::MediaError(file, plan.where);
            if (!retry.NextAttempt(++failures, IsNotStreaming(), status.message, reopen)) return false;
        }
    };

    ItemSpan span;
    span.size = fileSize;
    uint32_t firstRead = 0;
    if (plan.firstPiece != nullptr && fileSize != 0) {
        if (!readWithRetry(std::min(fileSize, kPieceSize), firstRead)) {
            ReportStatus(status);
            return false;
        }
        const InstallerResult planned = plan.firstPiece(plan.name, piece->data, firstRead, fileSize, span);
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
    uint64_t consumed = 0;
    Hash::MD5::Context digest;
    bool writeFailed = false;
    const auto writeOut = [&](uint32_t read) {
        const uint64_t from = std::max<uint64_t>(consumed, span.skip);
        const uint64_t to = std::min<uint64_t>(consumed + read, end);
        consumed += read;
        if (to <= from) return true;
        const uint8_t* bytes = piece->data + (from - (consumed - read));
        const auto count = static_cast<uint32_t>(to - from);
        if (span.checkDigest) Hash::MD5::Update(digest, bytes, count);
        const InstallerResult written = target->Write(open.handle, bytes, count);
        if (!IsFailure(written)) return true;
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
        if (!writeFailed) ReportStatus(status);
        return false;
    }
    if (span.checkDigest) {
        uint8_t actual[Hash::MD5::kDigestSize];
        Hash::MD5::Final(digest, actual);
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
    Quarry::Archive* archive = QFileGetFileArchive(file);
    if (archive != nullptr) QFileReopenArchive(archive);
}

bool StreamingCopyJob::IsNotStreaming() { return !IsStreamingInitialized(); }

}  // namespace Corvalde::Installer
