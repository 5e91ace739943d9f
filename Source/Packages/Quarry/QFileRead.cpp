// Opening found files, loading them whole, reading them in order, and the
// accessors of an open file's block record.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Memory.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

using namespace Corvalde::Quarry;

namespace {

// Turns a name into an open handle, reads through it, and loads whole files into malloc'd buffers.
// Opening searches first, then builds a unit over an archive block or a disk path, and its result
// of 1 or 2 tells the loader which kind it got. Reads start at the position kept in the unit and
// move it on by the bytes delivered, so successive calls continue where the last one stopped. The
// block accessors answer from the record held in the unit.
constexpr uint32_t kUnsectoredMask = 0x001FFF00;
constexpr uint32_t kPatchedSelector = kIOLayerPatched;

}  // namespace

// Returns 1 for a file inside an archive, 2 for one on disk and 0 on failure. *out stays null
// unless the open succeeds. A null out returns 0 without setting an error code.
int32_t QFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                        QFileHandle** out)
{
    if (out != nullptr) *out = nullptr;
    if (out == nullptr) return 0;
    FileSearch found;
    FindFile(handle, name, md5, flags, found);
    uint32_t failure = QFILE_ERROR_FILE_NOT_FOUND;
    QFileHandle* opened = nullptr;
    int32_t result = 0;
    switch (found.status) {
    case kSearchInArchive: {
        BlockRecord record{};
        bool have;
        {
            // The lock covers only the copying of the record and is gone before the unit is opened
            // below. If it does not take hold, the && stops before the archive is touched.
            ArchiveLock hold(found.archive);
            have = hold && found.archive->ReadBlockRecord(found.blockIndex, record);
        }
        if (!have || !(record.flags & uint32_t(FileFlags::Exists))) {
            failure = QFILE_ERROR_FILE_INVALID;
        } else if ((record.flags & kUnsectoredMask) == 0 && record.storedSize != record.fileSize) {
            // With none of the mask's bits set, the two sizes must agree: 100 stored bytes for a
            // 120-byte file are refused.
            failure = QFILE_ERROR_FILE_INVALID;
        } else if (IOUnitOpenArchivedFile(name != nullptr ? name : "", found.via, record,
                                          int32_t(found.blockIndex), flags, &opened)) {
            result = 1;
        } else {
            failure = QFILE_ERROR_CANNOT_CREATE_UNIT;
        }
        break;
    }
    case kSearchInFolder:
    case kSearchOnDisk:
        if (QFileOpenDiskIOUnit(found.path, flags, nullptr, 0, &opened))
            result = 2;
        else
            failure = QFILE_ERROR_CANNOT_CREATE_UNIT;
        break;
    default: break;
    }
    // Releasing the search result before the error is set means nothing done in Reset can
    // overwrite the code.
    found.Reset();
    if (result == 0) {
        SetLastError(failure);
        return 0;
    }
    *out = opened;
    return result;
}

int32_t QFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, QFileHandle** out)
{
    return QFileOpenFileEx(handle, name, nullptr, flags, out);
}

// A short read can still return true, with end-of-file as the last error, so callers must compare
// the byte count as QFileLoadFile does.
bool QFileReadFile(QFileHandle* handle, void* buffer, uint32_t count, uint32_t* bytesRead)
{
    if (bytesRead != nullptr) *bytesRead = 0;
    IOUnit* unit = QFileGetUnit(handle);
    const uint64_t position = unit != nullptr ? unit->position : ~uint64_t(0);
    uint32_t read = 0;
    // Cleared so that the test after the read sees a code set by this read, not one left by an
    // earlier call.
    SetLastError(0);
    bool ok = unit != nullptr && IOUnitReadAt(handle, buffer, position, count, &read);
    // The retry starts from the same offset, because the unit's position moves only afterwards.
    if (!ok && unit != nullptr && IsReadRetryEnabled()) ok = IOUnitReadAt(handle, buffer, position, count, &read);
    if (unit != nullptr) unit->position = position + read;
    if (bytesRead != nullptr) *bytesRead = read;
    // A buffer that could not be had keeps its own code.
    if (read < count && (ok || QFileGetLastError() != QFILE_ERROR_FILE_INVALID)) SetLastError(QFILE_ERROR_END_OF_FILE);
    if (!ok) {
        char text[2200];
        Archive* archive = unit != nullptr ? unit->archive : nullptr;
        const char* fileName = IOUnitGetName(handle);
        if (archive != nullptr)
            std::snprintf(text, sizeof text, "QFileReadFile - %s - %s", archive->name, fileName);
        else
            std::snprintf(text, sizeof text, "QFileReadFile - %s", fileName);
        Corvalde::Error::Push(0, text, Corvalde::Error::kModuleArchive);
    }
    return ok;
}

// On success the caller owns the buffer and frees it with QFileUnloadFile. It holds the file
// followed by extra zero bytes, which *outSize does not count. On failure *outBuffer stays null
// and *outSize 0.
bool QFileLoadFile(ArchiveHandle handle, const char* name, void** outBuffer, uint64_t* outSize, uint32_t extra,
                   uint32_t flags)
{
    if (outBuffer != nullptr) *outBuffer = nullptr;
    if (outSize != nullptr) *outSize = 0;
    if (outBuffer == nullptr) return false;
    QFileHandle* file = nullptr;
    const int32_t kind = QFileOpenFileEx(handle, name, nullptr, flags, &file);
    if (kind == 0) return false;
    const int64_t size = QFileGetFileSize(file);
    // The size comes from the archive: a huge one must fail, not stop the
    // process. Beyond kProbe bytes it is trusted only once a first piece has
    // been read, which runs every check the stored form allows (the offset
    // table, a single unit's bound, a patch's build), so a claim alone never
    // becomes the buffer.
    constexpr uint32_t kProbe = 65536;
    uint64_t total = 0;
    uint8_t* data = nullptr;
    // A negative size counts as a failure, and the checked addition keeps size plus extra from
    // wrapping to a small allocation.
    if (size < 0 || __builtin_add_overflow(uint64_t(size), uint64_t(extra), &total) || total >= SIZE_MAX) {
        SetLastError(QFILE_ERROR_FILE_INVALID);
        QFileCloseFile(file);
        return false;
    }
    uint64_t done = 0;
    std::unique_ptr<uint8_t[]> probe;
    if (uint64_t(size) > kProbe) {
        probe.reset(new (std::nothrow) uint8_t[kProbe]);
        uint32_t read = 0;
        if (probe == nullptr || !QFileReadFile(file, probe.get(), kProbe, &read) || read != kProbe) {
            if (probe == nullptr) SetLastError(QFILE_ERROR_FILE_INVALID);
            QFileCloseFile(file);
            return false;
        }
        // The probe has moved the file position, so its bytes are kept and the loop goes on behind
        // them: a 100000-byte file leaves 34464 to read.
        done = kProbe;
    }
    // malloc(0) may return null, so an empty file asks for one byte and null keeps meaning
    // failure.
    data = static_cast<uint8_t*>(std::malloc(total != 0 ? std::size_t(total) : 1));
    if (data == nullptr) {
        SetLastError(QFILE_ERROR_FILE_INVALID);
        QFileCloseFile(file);
        return false;
    }
    if (probe != nullptr) std::memcpy(data, probe.get(), kProbe);
    probe.reset();
    bool ok = true;
    while (ok && done < uint64_t(size)) {
        // The 1 GiB cap keeps each piece within the 32-bit count that QFileReadFile takes.
        const uint32_t piece = uint32_t(std::min<uint64_t>(uint64_t(size) - done, 1u << 30));
        uint32_t read = 0;
        ok = QFileReadFile(file, data + done, piece, &read) && read == piece;
        done += read;
    }
    if (!ok) {
        std::free(data);
        QFileCloseFile(file);
        return false;
    }
    std::memset(data + size, 0, extra);
    IOUnit* unit = QFileGetUnit(file);
    const FileDataHookFunction hook = FileDataHook.load();
    // The hook runs only for archive files without the patched selector, once the data is
    // complete. The added reference keeps the unit alive during the call.
    if (kind == 1 && hook != nullptr && (IOUnitGetSelector(file) & kPatchedSelector) == 0) {
        IOUnitAddRef(unit);
        hook(data, uint64_t(size), file);
        IOUnitRelease(unit);
    }
    QFileCloseFile(file);
    *outBuffer = data;
    if (outSize != nullptr) *outSize = uint64_t(size);
    return true;
}

// Must stay paired with the malloc in QFileLoadFile. Null is accepted, as free ignores it.
bool QFileUnloadFile(void* buffer)
{
    std::free(buffer);
    return true;
}

// ---------------------------------------------------------------------------
// Accessors.

ArchiveHandle QFileGetFileArchive(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? unit->archive : nullptr;
}

bool QFileGetOwnerArchive(QFileHandle* handle, ArchiveHandle* out)
{
    ArchiveHandle archive = QFileGetFileArchive(handle);
    if (out != nullptr) *out = archive;
    return archive != nullptr;
}

// All ones means no unit, which keeps it apart from an empty file's 0.
uint64_t QFileGetCompressedSize(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? unit->record.storedSize : ~uint64_t(0);
}

uint64_t QFileGetFileOffset(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? unit->record.position : 0;
}

uint32_t QFileIsFileCompressed(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr && (unit->record.flags & uint32_t(FileFlags::Compressed)) ? 1 : 0;
}

uint32_t QFileGetFileCRC(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? unit->record.crc32 : 0;
}

// Cuts the name to fit and terminates it: size 4 turns "abcdef" into "abc". A null or zero-sized
// buffer is left alone and still gives true.
bool QFileGetFileName(QFileHandle* handle, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) return true;
    const char* name = IOUnitGetName(handle);
    const std::size_t length = std::min<std::size_t>(std::strlen(name), size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return true;
}

const char* IOUnitGetNameConst(QFileHandle* handle) { return IOUnitGetName(handle); }
