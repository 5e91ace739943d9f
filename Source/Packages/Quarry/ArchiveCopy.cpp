// Copying files between archives: raw (the stored bytes as they are) when
// both sides store data alike, else through the file's decoded data.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Quarry/ArchiveWrite.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"

using namespace Corvalde::Quarry;

namespace {

// Copies one file into an archive or onto disk, a piece at a time. QFileCopyFile asks
// QFileCanCopyFileFast whether the stored bytes can go over unchanged; if so, CopyFileFast reads
// them straight from the source archive's container and takes the record's attributes along. When
// that is ruled out or fails, InternalCopyFileSlow reads the data through the source unit and lets
// the target store it anew. Both ways create, write, flush and close in that order, and remove the
// new file if a step after its creation fails.
constexpr uint32_t kChunk = 131072;

// Climbs from a view to the top of the parent chain, where the callers look for the container unit
// and the sector size. Null comes back as null.
Archive* TablesOf(Archive* a)
{
    while (a && a->parent) a = a->parent;
    return a;
}

void Fail(const char* line, uint32_t code, const char* text)
{
    std::fputs(line, stderr);
    // Passing the text through %s keeps a percent sign in it from being taken as a format.
    SetLastErrorText(code, "%s", text);
}

// The failure that ended a copy, kept while the half-made file is closed
// and removed, so that the caller still learns whether reading or writing
// failed.
struct CopyFailure {
    uint32_t code = 0;
    // Only the pointer is kept, so what Set receives must outlive the copy; the callers pass
    // string literals.
    const char* text = "";

    void Set(const char* line, uint32_t failure, const char* what)
    {
        Fail(line, failure, what);
        code = failure;
        text = what;
    }
    void Restore() const
    {
        // Code 0 means Set was not called, and the last error is then left alone.
        if (code != 0) SetLastErrorText(code, "%s", text);
    }
};

void RemoveAgain(ArchiveHandle target, const char* name, uint32_t flags)
{
    // QFileRemoveFile refuses 0x2, so a file on disk is asked for with 9, whose 0x8 bit also lets
    // a null archive handle through.
    QFileRemoveFile(target, name, (flags & 0x2) ? 9 : 0);
}

}  // namespace

bool QFileCanCopyFileFast(QFileHandle* source, ArchiveHandle target, uint32_t flags, uint64_t start)
{
    IOUnit* s = QFileGetUnit(source);
    if ((flags & 0x00100000) || start != 0 || !s || (s->record.flags & 0x000F0000)) return false;
    Archive* from = TablesOf(s->archive);
    ArchiveLock to(target, false);
    Archive* t = to ? TablesOf(to.get()) : nullptr;
    // Sectors go over as they were cut, so both sizes must agree: 4096 against 4096 passes, 4096
    // against 8192 goes the slow way.
    return from && t && from->unit.unit && t->unit.unit && from->sectorSize == t->sectorSize;
}

namespace System_Quarry {

bool CopyFileFast(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags)
{
    IOUnit* s = QFileGetUnit(source);
    Archive* owner = s ? TablesOf(s->archive) : nullptr;
    if (!owner) {
        Fail("System_Quarry::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n", QFILE_ERROR_NOT_ARCHIVE,
             "InternalCopyFileFast - QFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    const uint64_t stored = s->record.storedSize;
    if (stored == ~uint64_t(0) || stored > UINT32_MAX) {
        Fail("System_Quarry::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n", QFILE_ERROR_INVALID_HANDLE,
             "System_Quarry::CopyFileFast - QFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    ArchiveLock held(owner, false);
    if (!held) return false;
    QFileHandle container{};
    // The stored bytes are read from the archive's own container at the record's position, not
    // through the source unit, which would decode them. Each return below has to give this
    // reference back.
    QFileCopyFileRef(&container, owner->unit.unit);
    const uint64_t position = s->record.position;
    uint32_t saved = 0;
    if (!QFileGetChecksumFlags(target, &saved)) {
        QFileResetFileRef(&container);
        Fail("System_Quarry::CopyFileFast: QFileGetChecksumFlags() failed\n", QFILE_ERROR_NOT_ARCHIVE,
             "System_Quarry::CopyFileFast - QFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    // With these flags at 0, OpenNewArchivedUnit adds no checksum layer. The checksums come from
    // the source record instead, since ones taken over stored bytes would not describe the file's
    // data.
    if (!QFileSetChecksumFlags(target, 0)) {
        QFileResetFileRef(&container);
        Fail("System_Quarry::CopyFileFast: QFileSetChecksumFlags() failed\n", QFILE_ERROR_NOT_ARCHIVE,
             "System_Quarry::CopyFileFast - QFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    QFileHandle* file = nullptr;
    // The bytes are already in stored form, so the file is created without the bits that ask for
    // packing; the source's real flags arrive with QFileCopyFileAttributes.
    const bool created = QFileCreateFile(target, name, stored, flags & ~uint32_t(0x200 | 0x01000000), &file);
    // The flags are put back before the result is looked at, so a failed creation does not leave
    // the target without checksums.
    QFileSetChecksumFlags(target, saved);
    if (!created) {
        QFileResetFileRef(&container);
        Fail("System_Quarry::CopyFileFast: QFileCreateFile() failed\n", QFILE_ERROR_CANNOT_CREATE_COPY_FILE,
             "System_Quarry::CopyFileFast - QFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    bool ok = QFileCopyFileAttributes(file, source);
    CopyFailure failure;
    // At least one byte, so an empty file still has a valid buffer, and at most one piece. With
    // 300000 stored bytes the loop moves 131072, 131072 and then 37856.
    std::vector<uint8_t> buffer(std::size_t(std::min<uint64_t>(std::max<uint64_t>(stored, 1), kChunk)));
    for (uint64_t done = 0; ok && done < stored;) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(kChunk, stored - done));
        uint32_t read = 0;
        if (!IOUnitReadAt(&container, buffer.data(), position + done, piece, &read) || read != piece) {
            failure.Set("System_Quarry::CopyFileFast: Read() failed\n", QFILE_ERROR_COPY_READ_FAILED,
                        "System_Quarry::CopyFileFast - QFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!QFileWriteFile(file, buffer.data(), piece)) {
            failure.Set("System_Quarry::CopyFileFast: Write() failed\n", QFILE_ERROR_COPY_WRITE_FAILED,
                        "System_Quarry::CopyFileFast - QFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        done += piece;
    }
    QFileResetFileRef(&container);
    // Flushing before the close brings out a late write error while it can still be reported. An
    // earlier failure keeps its own code.
    const bool flushed = IOUnitFlush(file);
    QFileCloseFile(file);
    if (ok && !flushed) {
        failure.Set("System_Quarry::CopyFileFast: Release() failed\n", QFILE_ERROR_COPY_CLOSE_FAILED,
                    "System_Quarry::CopyFileFast - QFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok) RemoveAgain(target, name, flags);
    failure.Restore();
    return ok;
}

}  // namespace System_Quarry

bool InternalCopyFileSlow(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags, bool copyTime,
                          uint64_t start)
{
    const int64_t size = QFileGetFileSize(source);
    if (size < 0 || uint64_t(size) > UINT32_MAX) {
        Fail("InternalCopyFileSlow: source file is too large\n", QFILE_ERROR_FILE_INVALID,
             "InternalCopyFileSlow - QFILE_ERROR_FILE_INVALID");
        return false;
    }
    QFileHandle* file = nullptr;
    if (!QFileCreateFile(target, name, uint64_t(size), flags, &file)) {
        Fail("InternalCopyFileSlow: QFileCreateFile() failed\n", QFILE_ERROR_CANNOT_CREATE_COPY_FILE,
             "InternalCopyFileSlow - QFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    IOUnit* s = QFileGetUnit(source);
    // A time that cannot be set only gives a warning. QFileSetFileTime returns false for a unit
    // without an archive, so a copy onto disk ends here too.
    if (copyTime && s && !QFileSetFileTime(file, s->record.fileTime))
        std::fputs("InternalCopyFileSlow: QFileSetFileTime() failed\n", stderr);
    bool ok = true;
    CopyFailure failure;
    std::vector<uint8_t> buffer(std::size_t(std::min<uint64_t>(std::max<int64_t>(size, 1), kChunk)));
    // The target is created with the full size, but bytes before start are not written here. A
    // start at or past the size copies nothing and still succeeds.
    if (start > 0) QFileSetFilePointer(file, int64_t(start), nullptr, 0);
    for (uint64_t done = start; ok && done < uint64_t(size);) {
        const uint32_t piece = uint32_t(std::min<uint64_t>(kChunk, uint64_t(size) - done));
        uint32_t read = 0;
        if (!IOUnitReadAt(source, buffer.data(), done, piece, &read) || read != piece) {
            failure.Set("InternalCopyFileSlow: Read() failed\n", QFILE_ERROR_COPY_READ_FAILED,
                        "InternalCopyFileSlow - QFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!QFileWriteFile(file, buffer.data(), piece)) {
            failure.Set("InternalCopyFileSlow: Write() failed\n", QFILE_ERROR_COPY_WRITE_FAILED,
                        "InternalCopyFileSlow - QFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        done += piece;
    }
    const bool flushed = IOUnitFlush(file);
    QFileCloseFile(file);
    if (ok && !flushed) {
        failure.Set("InternalCopyFileSlow: Release() failed\n", QFILE_ERROR_COPY_CLOSE_FAILED,
                    "InternalCopyFileSlow - QFILE_ERROR_COPY_CLOSE_FAILED");
        ok = false;
    }
    if (!ok) RemoveAgain(target, name, flags);
    failure.Restore();
    return ok;
}

bool QFileCopyFile(QFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags, uint64_t start)
{
    // A file on disk (0x2) always goes the slow way. A failed fast copy has removed its half-made
    // file, so the slow one can create the same name again without flag 0x1.
    if (!(flags & 0x2) && QFileCanCopyFileFast(source, target, flags, start) &&
        System_Quarry::CopyFileFast(source, target, name, flags))
        return true;
    return InternalCopyFileSlow(source, target, name, flags, false, start);
}
