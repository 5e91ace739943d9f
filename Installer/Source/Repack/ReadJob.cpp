/*
 * Loads a member's stored bytes into a new buffer and hands that buffer on as the job's output.
 * Execute takes the handle from input 0, turns away sizes that cannot be right, and only then
 * allocates and loops over ReadStored. The loop shares the last error message and the reopen flag
 * with the media retry, which decides before each read whether there is another one. Each failing
 * path reports a status before it returns false.
 */
#include "Repack/ReadJob.h"

#include "Corvalde/Sys/File.h"
#include "Engine/MessageFormat.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Quarry/Archive.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"
#include "Repack/MediaRetry.h"

namespace Corvalde::Installer {

namespace {

constexpr uint64_t kLargest32 = 0xFFFFFFFFull;

STL::String MemberName(QFileHandle* file)
{
    // A null name becomes an empty one, since a string must not be built from null.
    const char* name = IOUnitGetName(file);
    return ToPosixPath(STL::String(name != nullptr ? name : ""));
}

// The archive whose file holds the member's bytes: a view's data lies in
// its parent's file.
Quarry::Archive* ContainerOf(QFileHandle* file)
{
    // Null for a member of no archive, which StoredRangeFits then measures as a file on disk.
    Quarry::Archive* archive = QFileGetFileArchive(file);
    while (archive != nullptr && archive->parent != nullptr) archive = archive->parent;
    return archive;
}

// The stored bytes lie inside the file that should hold them.
bool StoredRangeFits(QFileHandle* file, uint64_t stored)
{
    Quarry::Archive* archive = ContainerOf(file);
    QFileHandle* container = nullptr;
    // When the container's file handle cannot be had, the check falls through to the handle's own
    // size below.
    if (archive != nullptr && QFileGetArchiveFileHandle(archive, &container)) {
        const int64_t end = IOUnitGetSize(container);
        QFileCloseFile(container);
        const uint64_t offset = QFileGetFileOffset(file);
        // The order matters: a negative end is refused before the cast makes it huge, and offset
        // is compared before it is subtracted, so the difference cannot wrap. With end 1000 and
        // offset 900, stored 100 fits and 101 does not.
        return end >= 0 && offset <= static_cast<uint64_t>(end) && stored <= static_cast<uint64_t>(end) - offset;
    }
    // A file on disk, or a folder archive's member, which is one.
    const int64_t own = IOUnitGetSize(file);
    return own >= 0 && stored <= static_cast<uint64_t>(own);
}

}  // namespace

InstallerResult ReadJob::MediaError(QFileHandle* file, const char* where)
{
    // Fetched first, because the lookups below may replace the last error.
    const uint32_t error = File::GetLastError();
    STL::String diskPath;
    Quarry::Archive* archive = QFileGetFileArchive(file);
    if (archive != nullptr) {
        char name[1024] = {};
        if (QFileGetArchiveName(archive, name, sizeof name)) diskPath = name;
    } else {
        const char* own = IOUnitGetName(file);
        diskPath = own != nullptr ? own : "";
    }
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (%s)", error,
                                                  MemberName(file), GetDiskNameForPath(diskPath), where)};
}

bool ReadJob::Execute()
{
    HQFileJobData* input = InputAs<HQFileJobData>(0);
    if (input == nullptr) {
        ReportStatus(MissingInput("ReadJob::Execute"));
        return false;
    }
    QFileHandle* file = input->GetHandle();
    const uint64_t stored = QFileGetCompressedSize(file);
    // An all-ones size also exceeds the 32-bit limit, so this test has to precede the next one, or
    // a bad handle would get the over-4-GB text.
    if (QFileGetUnit(file) == nullptr || stored == ~uint64_t(0)) {
        ReportStatus(MediaError(file, "ReadJob::Execute"));
        return false;
    }
    if (stored > kLargest32) {
        ReportStatus(InstallerResult{
            kResultError,
            FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (ReadJob::Execute)", MemberName(file))});
        return false;
    }
    if (!StoredRangeFits(file, stored)) {
        ReportStatus(MediaError(file, "ReadJob::Execute"));
        return false;
    }
    const auto size = static_cast<uint32_t>(stored);
    // One buffer serves all attempts; each read fills it again from the start.
    Jobs::RefPtr<ManagedBuffer<0>> buffer(new ManagedBuffer<0>(size));
    MediaRetry& retry = mediaRetry != nullptr ? *mediaRetry : MediaRetry::Default();
    InstallerResult status;
    bool reopen = false;
    for (uint32_t attempt = 1;; ++attempt) {
        const bool notStreaming = IsNotStreaming();
        // On attempt 1 the message is still empty; later it is that of the read that just failed.
        if (!retry.NextAttempt(attempt, notStreaming, status.message, reopen)) break;
        if (reopen) {
            ReopenArchive(file);
            // Cleared so that one request leads to one reopen.
            reopen = false;
        }
        if (ReadStored(file, buffer->data, size)) {
            SetOutput(buffer.Get());
            return true;
        }
        status = MediaError(file, "ReadJob::Execute");
    }
    ReportStatus(status);
    return false;
}

bool ReadJob::ReadStored(QFileHandle* file, void* bytes, uint32_t count)
{
    // A retry starts again at the first byte, wherever the failed read
    // stopped.
    QFileSetFilePointer(file, 0, nullptr, 0);
    uint32_t read = 0;
    // Success alone is not enough: a read that ends early returns fewer bytes than asked for.
    return QFileReadFile(file, bytes, count, &read) && read == count;
}

void ReadJob::ReopenArchive(QFileHandle* file)
{
    Quarry::Archive* archive = QFileGetFileArchive(file);
    if (archive != nullptr) QFileReopenArchive(archive);
}

bool ReadJob::IsNotStreaming() { return !IsStreamingInitialized(); }

}  // namespace Corvalde::Installer
