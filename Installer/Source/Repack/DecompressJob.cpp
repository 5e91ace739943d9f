/*
 * Turns the stored bytes of an archive member into its decoded content. Execute takes the member
 * from input 0 and the stored bytes from input 1, and Decode wraps those bytes in a memory unit
 * that becomes the member's data source. Reading the member then decodes from memory, and the
 * resulting buffer becomes the job's output. A failure on the way is reported once and leaves the
 * output unset.
 */
#include "Repack/DecompressJob.h"

#include "Corvalde/Sys/File.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"

namespace Corvalde::Installer {

namespace {

constexpr int64_t kLargest32 = 0xFFFFFFFFll;

STL::String NameOf(QFileHandle* file)
{
    const char* name = IOUnitGetName(file);
    return STL::String(name != nullptr ? name : "");
}

InstallerResult DecodingError(QFileHandle* file)
{
    // Fetched before the name lookup and the formatting, as a later call could replace the last
    // error.
    const uint32_t error = File::GetLastError();
    const STL::String name = NameOf(file);
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", error,
                                                  ToPosixPath(name), GetDiskNameForPath(name))};
}

// Decodes file, which takes its stored bytes from stored, into a new
// buffer; the failure's result otherwise.
InstallerResult Decode(QFileHandle* file, ManagedBuffer<0>* stored, Jobs::RefPtr<ManagedBuffer<0>>& out)
{
    QFileHandle* memory = nullptr;
    bool ok = QFileCreateMemoryIOUnit(&memory, stored);
    // The member now reads its stored bytes from the memory unit, starting at offset 0.
    if (ok) ok = QFileSetFileDataSource(file, memory, 0);
    // The data source keeps its own reference to the memory unit.
    if (memory != nullptr) QFileCloseFile(memory);
    // The size is judged before a failed data source, so a member that is too large gets its own
    // message rather than the general decoding error.
    const int64_t size = IOUnitGetSize(file);
    if (size < 0) return DecodingError(file);
    if (size > kLargest32)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (DecompressJob::Execute)",
                                                      ToPosixPath(NameOf(file)))};
    if (!ok) return DecodingError(file);
    // Lossless, as the size is known to lie between 0 and 0xFFFFFFFF here.
    const auto count = static_cast<uint32_t>(size);
    Jobs::RefPtr<ManagedBuffer<0>> decoded(new ManagedBuffer<0>(count));
    uint32_t read = 0;
    // A read that succeeds but returns fewer bytes than the decoded size counts as a failure, and
    // out stays untouched.
    if (!QFileReadFile(file, decoded->data, count, &read) || read != count) return DecodingError(file);
    out = decoded;
    return {};
}

}  // namespace

bool DecompressJob::Execute()
{
    HQFileJobData* member = InputAs<HQFileJobData>(0);
    ManagedBuffer<0>* stored = InputAs<ManagedBuffer<0>>(1);
    if (member == nullptr || stored == nullptr) {
        ReportStatus(MissingInput("DecompressJob::Execute"));
        return false;
    }
    Jobs::RefPtr<ManagedBuffer<0>> decoded;
    const InstallerResult result = Decode(member->GetHandle(), stored, decoded);
    // Closes the member: its data source points into the stored bytes.
    member->Close();
    // The member is closed by now whether decoding worked or not.
    if (IsFailure(result)) {
        ReportStatus(result);
        return false;
    }
    SetOutput(decoded.Get());
    return true;
}

}  // namespace Corvalde::Installer
