/*
 * Turns the raw bytes of input 1 into the form an archive stores, using the compressor handle that
 * input 0 carries. Execute points the handle at a memory unit over a new buffer, writes the raw
 * bytes through it and asks for the stored size. The output is the encoded buffer or the raw one;
 * either way the handle is attached to it, so bytes and block record travel together. A failure is
 * reported as a status and leaves no output.
 */
#include "Repack/CompressJob.h"

#include "Corvalde/Sys/File.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Repack/HQFileJobData.h"
#include "Repack/ManagedBuffer.h"

namespace Corvalde::Installer {

namespace {

// The limit itself still fits: 4294967295 passes Fits, 4294967296 gives the over-4GB result.
constexpr int64_t kLargest32 = 0xFFFFFFFFll;
constexpr uint32_t kCompressedFlag = 0x200;
constexpr uint32_t kSingleUnitFlag = 0x01000000;

STL::String NameOf(QFileHandle* file)
{
    const char* name = IOUnitGetName(file);
    return STL::String(name != nullptr ? name : "");
}

InstallerResult EncodingError(QFileHandle* compressor)
{
    // Read first, since the name and message calls below could replace the last error.
    const uint32_t error = File::GetLastError();
    const STL::String name = NameOf(compressor);
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{MediaError%dReading%sonDisk%s} : CompressJob::Execute", error,
                                                  ToPosixPath(name), GetDiskNameForPath(name))};
}

InstallerResult Over4GB(QFileHandle* compressor)
{
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{File%sIsOver4GB} {ContactTechSupport} (CompressJob::Execute)",
                                                  ToPosixPath(NameOf(compressor)))};
}

// A size that must fit 32 bits: failure's result otherwise.
bool Fits(int64_t size, QFileHandle* compressor, InstallerResult& failure)
{
    // Negative sizes are tested first; they would otherwise pass as small enough.
    if (size < 0)
        failure = EncodingError(compressor);
    else if (size > kLargest32)
        failure = Over4GB(compressor);
    else
        return true;
    return false;
}

}  // namespace

bool CompressJob::Execute()
{
    HQFileJobData* input = InputAs<HQFileJobData>(0);
    ManagedBuffer<0>* raw = InputAs<ManagedBuffer<0>>(1);
    if (input == nullptr || raw == nullptr || input->GetHandle() == nullptr) {
        ReportStatus(MissingInput("CompressJob::Execute"));
        return false;
    }
    QFileHandle* compressor = input->GetHandle();
    InstallerResult failure;
    if (!QFileSetFileSize(compressor, raw->size)) {
        ReportStatus(EncodingError(compressor));
        return false;
    }
    const int64_t room = IOUnitGetSize(compressor);
    if (!Fits(room, compressor, failure)) {
        ReportStatus(failure);
        return false;
    }
    Jobs::RefPtr<ManagedBuffer<0>> encoded(new ManagedBuffer<0>(static_cast<uint32_t>(room)));
    encoded->AttachHandle(compressor);
    QFileHandle* memory = nullptr;
    bool ok = QFileCreateMemoryIOUnit(&memory, encoded.Get()) && QFileSetFileDataSource(compressor, memory, 0);
    // The data source keeps its own reference to the memory unit.
    if (memory != nullptr) QFileCloseFile(memory);
    if (ok) ok = QFileWriteFile(compressor, raw->data, raw->size);
    const int64_t stored = ok ? IOUnitGetStoredSize(compressor) : -1;
    // Built before the data source is dropped, because that call could replace the last error
    // EncodingError reads.
    if (!ok) failure = EncodingError(compressor);
    // Nothing is written through the compressor any more; without its data
    // source it cannot reach the encoded bytes once they are resized or
    // dropped.
    QFileSetFileDataSource(compressor, nullptr, 0);
    if (ok) ok = Fits(stored, compressor, failure);
    if (!ok) {
        ReportStatus(failure);
        return false;
    }
    // With 1000 raw bytes, a stored size of 1001 sends the raw buffer on, while 1000 keeps the
    // encoded one.
    if (stored > static_cast<int64_t>(raw->size)) {
        BlockRecord* block = IOUnitBlockRecord(compressor);
        // Only these two bits are cleared; 0x81000200 becomes 0x80000000.
        block->flags &= ~(kCompressedFlag | kSingleUnitFlag);
        block->storedSize = raw->size;
        block->fileSize = raw->size;
        raw->AttachHandle(compressor);
        SetOutput(raw);
        return true;
    }
    // Cuts the buffer from the reserved room down to the bytes in use; Fits has already shown that
    // the cast loses nothing.
    encoded->Resize(static_cast<uint32_t>(stored));
    SetOutput(encoded.Get());
    return true;
}

}  // namespace Corvalde::Installer
