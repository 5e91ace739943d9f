// Finding, opening and reading archived files.
//
// A search looks for a name (or an MD5) in one archive or along the
// open-archive order, and optionally on disk first. Its statuses:
//   0 not found, 1 in an archive's tables, 2 under a folder archive's
//   folder, 3 a loose file on disk, 4 a delete marker (reported as 0).
// Search flags: 0x1 look on disk first (absolute name, or under the base
// path), 0x2 the name's last component in the base folder first, 0x8 disk
// only, 0x10 also archives whose handle was closed, 0x1000 with a handle:
// the archives after it instead of the archive itself. The other bits are
// open flags of the unit (0x4 write, 0x20 lock, 0x200 in place, 0x400 the
// stored bytes raw, 0x800 read past bad sectors).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Quarry/Archive.h"
#include "Quarry/QFile.h"

namespace System_Quarry {
struct SectorReadCounters;
}

namespace Corvalde::Quarry {

enum SearchStatus : int32_t {
    kSearchNotFound = 0,
    kSearchInArchive = 1,
    kSearchInFolder = 2,
    kSearchOnDisk = 3,
    kSearchDeleteMarker = 4,
};

constexpr uint32_t kSearchDiskFirst = 0x1;
constexpr uint32_t kSearchBaseFolderFirst = 0x2;
constexpr uint32_t kSearchDiskOnly = 0x8;
constexpr uint32_t kSearchClosedArchives = 0x10;
constexpr uint32_t kSearchAfterArchive = 0x1000;

struct FileSearch {
    int32_t status = kSearchNotFound;
    Archive* archive = nullptr;  // with a reference: where the tables (or folder) were
    Archive* via = nullptr;      // with a reference: the archive searched (a view, or archive)
    uint32_t blockIndex = 0;
    char path[1024] = {};

    FileSearch() = default;
    ~FileSearch() { Reset(); }
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;
    void Reset();
};

// The search. md5 may be null or all zero (none). Fills out, status 4
// included.
void FindFile(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags, FileSearch& out);

// The block index of the MD5 in the archive (tables loaded, lock held),
// building the index on first use; -1 when no block has it.
int64_t LookupMD5(Archive* archive, const uint8_t* md5);

// Whether a name taken from an archive or a list may be joined to a folder:
// relative, and no ".." that climbs above the folder.
bool IsContainedName(const char* name);

// Called once with every archived file that QFileLoadFile reads whole
// (patched files: when their data is built). The unit stays referenced
// during the call. A user may set or clear it while files are read, so it is
// loaded once per call.
using FileDataHookFunction = void (*)(const void* data, uint64_t size, QFileHandle* file);
extern std::atomic<FileDataHookFunction> FileDataHook;

}  // namespace Corvalde::Quarry

int32_t QFileLocateFile(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                        ArchiveHandle* outArchive);
int32_t QFileHasFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive);
// 0 failure, 1 an archived file, 2 a file on disk.
int32_t QFileOpenFileEx(ArchiveHandle handle, const char* name, const uint8_t* md5, uint32_t flags,
                        QFileHandle** out);
int32_t QFileOpenFile(ArchiveHandle handle, const char* name, uint32_t flags, QFileHandle** out);
bool QFileLoadFile(ArchiveHandle handle, const char* name, void** outBuffer, uint64_t* outSize, uint32_t extra,
                   uint32_t flags);
bool QFileUnloadFile(void* buffer);
bool QFileReadFile(QFileHandle* handle, void* buffer, uint32_t count, uint32_t* bytesRead);

ArchiveHandle QFileGetFileArchive(QFileHandle* handle);
bool QFileGetOwnerArchive(QFileHandle* handle, ArchiveHandle* out);
uint64_t QFileGetCompressedSize(QFileHandle* handle);
uint64_t QFileGetFileOffset(QFileHandle* handle);
uint32_t QFileIsFileCompressed(QFileHandle* handle);
uint32_t QFileGetFileCRC(QFileHandle* handle);
bool QFileGetFileName(QFileHandle* handle, char* buffer, uint32_t size);
const char* IOUnitGetNameConst(QFileHandle* handle);
bool QFileDetachFileArchive(IOUnit* unit);
// The first '/' or '\' among the first n characters, or null.
const char* FindPathSeparator(const char* path, std::size_t n);

// The unit of an existing archived file, found through archive (a view or
// the archive that holds the entry).
bool IOUnitOpenArchivedFile(const char* name, Corvalde::Quarry::Archive* archive, const BlockRecord& entry,
                            int32_t index, uint32_t flags, QFileHandle** out);
// The same with the caller's layer selector (new files add the checksum
// layer, existing ones the patch detection).
bool IOUnitOpenArchivedUnit(uint32_t selector, const char* name, Corvalde::Quarry::Archive* archive,
                            const BlockRecord& entry, int32_t index, uint32_t flags, QFileHandle** out);
// Reads (and later writes) the file's stored bytes through source from base on.
bool QFileSetFileDataSource(QFileHandle* handle, QFileHandle* source, uint64_t base);
// The sectors that a repair read (open flag 0x800) passed over, in the
// order met; false for a unit without such a list.
bool QFileGetBadSectors(QFileHandle* handle, std::vector<uint32_t>& out);
// What the unit's sector handler did so far; null for other units.
const System_Quarry::SectorReadCounters* IOUnitSectorCounters(QFileHandle* handle);
