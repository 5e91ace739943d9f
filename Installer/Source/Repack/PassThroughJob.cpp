#include "Repack/PassThroughJob.h"

#include <algorithm>

#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/MediaRetry.h"
#include "Repack/ReadJob.h"

namespace Corvalde::Installer {

namespace {

constexpr int64_t kLargest32 = 0xFFFFFFFFll;
constexpr const char* kWhere = "PassThroughJob::Execute";

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

PassThroughJob::PassThroughJob(RepackTarget* target, const char* name, const char* sourceName, const char* options,
                               float weight, uint32_t line)
    : InstallerJob(1, line), record{target, TextOrEmpty(name), TextOrEmpty(sourceName), TextOrEmpty(options), weight}
{
}

bool PassThroughJob::Execute()
{
    HQFileJobData* input = InputAs<HQFileJobData>(0);
    if (input == nullptr || record.target == nullptr) {
        ReportStatus(MissingInput(kWhere));
        return false;
    }
    QFileHandle* file = input->GetHandle();
    const int64_t decoded = QFileGetUnit(file) != nullptr ? QFileGetFileSize(file) : -1;
    if (decoded < 0) {
        ReportStatus(ReadJob::MediaError(file, kWhere));
        return false;
    }
    if (decoded > kLargest32) {
        const char* member = IOUnitGetName(file);
        ReportStatus(InstallerResult{
            kResultError, FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (PassThroughJob::Execute)",
                                                 ToPosixPath(STL::String(TextOrEmpty(member))))});
        return false;
    }
    const auto size = static_cast<uint32_t>(decoded);
    RepackTarget* target = record.target;
    const RepackTarget::OpenResult open =
        target->Open(record.name.c_str(), record.sourceName.c_str(), size, record.options.c_str(), 0);
    if (open.result.code > kResultMessage) {
        // A warned Open may have made the item: it must not stay open for
        // the next item of the block.
        if (open.handle != nullptr) target->Abort(open.handle);
        ReportStatus(open.result);
        return false;
    }
    Jobs::RefPtr<ManagedBuffer<0>> piece(new ManagedBuffer<0>(std::min(size, kPieceSize)));
    MediaRetry& retry = mediaRetry != nullptr ? *mediaRetry : MediaRetry::Default();
    InstallerResult status;
    uint32_t total = 0;
    uint32_t failures = 0;
    bool reopen = false;
    bool writeFailed = false;
    while (total < size) {
        if (reopen) {
            ReopenArchive(file);
            reopen = false;
        }
        uint32_t read = 0;
        // A read of nothing before the end is a medium that ended early.
        if (ReadPiece(file, piece->data, std::min(size - total, kPieceSize), read) && read != 0) {
            total += read;
            const InstallerResult written = target->Write(open.handle, piece->data, read);
            if (IsFailure(written)) {
                ReportStatus(written);
                writeFailed = true;
                break;
            }
            continue;
        }
        status = ReadJob::MediaError(file, kWhere);
        if (!retry.NextAttempt(++failures, IsNotStreaming(), status.message, reopen)) break;
    }
    AdvanceProgress(record.weight);
    if (total < size) {
        // Nothing of a short copy may be committed.
        target->Abort(open.handle);
        if (!writeFailed) ReportStatus(status);
        return false;
    }
    const InstallerResult closed = target->Close(open.handle);
    if (IsFailure(closed)) {
        ReportStatus(closed);
        return false;
    }
    return true;
}

bool PassThroughJob::ReadPiece(QFileHandle* file, void* bytes, uint32_t count, uint32_t& read)
{
    read = 0;
    return QFileReadFile(file, bytes, count, &read);
}

void PassThroughJob::ReopenArchive(QFileHandle* file)
{
    Quarry::Archive* archive = QFileGetFileArchive(file);
    if (archive != nullptr) QFileReopenArchive(archive);
}

bool PassThroughJob::IsNotStreaming() { return !IsStreamingInitialized(); }

}  // namespace Corvalde::Installer
