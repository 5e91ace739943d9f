/*
 * Writes one finished block of bytes as one item of the repack target. Execute takes the item
 * record from input 0 and the bytes from input 1, then opens, sizes, writes and closes in that
 * order. Between these steps the handle lives in the item record; the fail lambda and the close
 * both clear it there, so that no later user of the record meets a handle that is done with.
 */
#include "Repack/WriteJob.h"

#include "Engine/MessageFormat.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringUtilities.h"
#include "Quarry/ArchiveWrite.h"
#include "Quarry/QFile.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/RepackTargetData.h"

namespace Corvalde::Installer {

namespace {

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// The texts are kept as strings of the job's own, with null taken as empty, because Execute needs
// them after the constructor has returned.
WriteJob::WriteJob(const char* name, const char* sourceName, const char* options, uint32_t line, float weight)
    : InstallerJob(2, line), record{TextOrEmpty(name), TextOrEmpty(sourceName), TextOrEmpty(options), weight}
{
}

bool WriteJob::Execute()
{
    RepackTargetData* item = InputAs<RepackTargetData>(0);
    ManagedBuffer<0>* data = InputAs<ManagedBuffer<0>>(1);
    if (item == nullptr || data == nullptr || item->GetTarget() == nullptr) {
        ReportStatus(MissingInput("WriteJob::Execute"));
        return false;
    }
    RepackTarget* target = item->GetTarget();
    // Drops the item after a failure and reports it.
    auto fail = [&](const InstallerResult& result) {
        // An Open that failed without making an item leaves nothing to abort.
        if (item->GetFile() != nullptr) target->Abort(item->GetFile());
        item->ForgetFile();
        ReportStatus(result);
        return false;
    };
    const InstallerResult opened =
        item->Open(record.name.c_str(), record.sourceName.c_str(), data->size, record.options.c_str());
    if (opened.code > kResultMessage) return fail(opened);
    QFileHandle* file = item->GetFile();
    const bool sized = data->GetHandle() != nullptr ? QFileCopyFileAttributes(file, data->GetHandle())
                                                    : QFileSetFileSize(file, data->size);
    if (!sized)
        return fail(InstallerResult{kResultError,
                                    FormatLocalizedMessage("{ErrorWriting%s} {ContactTechSupport} (WriteJob::Execute)",
                                                           ToPosixPath(record.name))});
    AdvanceProgress(record.weight);
    const InstallerResult written = target->Write(file, data->data, data->size);
    if (written.code > kResultMessage) return fail(written);
    const InstallerResult closed = target->Close(file);
    // Cleared before the result is looked at, so a failed close leaves no handle in the record
    // either.
    item->ForgetFile();
    if (IsFailure(closed)) {
        ReportStatus(closed);
        return false;
    }
    return true;
}

}  // namespace Corvalde::Installer
