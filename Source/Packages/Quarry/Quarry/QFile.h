// The archive library's public interface.
//
// Every stream the library touches (a disk file, an archive file, a file
// stored in an archive, a block of memory) is an IOUnit: a reference-counted
// record whose operations run through a stack of layers. Which layers a unit
// gets is chosen by a selector of layer bits; the stack for each selector is
// built once and kept for the life of the process.
//
// File handles (QFileHandle) are separately allocated one-word holders of a
// unit reference; a null holder or a holder with a null unit is an empty
// handle, and every operation gives its documented result for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/File.h"

namespace Corvalde::Thread {
class Mutex;
}
namespace Corvalde::File {
struct ScratchBuffer;
}
namespace Corvalde::Quarry {
class Archive;
class QpkErrorHandler;
}  // namespace Corvalde::Quarry

// ---------------------------------------------------------------------------
// The in-memory block entry of a file. IO units start with a copy of it;
// for disk units the two size fields hold the file's size.
struct BlockRecord {
    // Absolute position in the container file; all ones while a new file
    // has no place yet.
    uint64_t position;
    uint64_t storedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;  // 0 = none
    uint32_t crc32;     // 0 = none
    uint8_t md5[16];    // all zero = none
    uint8_t checkMD5;   // the MD5 is still to be compared when the file is read
    uint8_t deltaFlag;  // the stored data is a patch against an earlier version
};

// ---------------------------------------------------------------------------
// Layer bits of a selector.
constexpr uint32_t kIOLayerDisk = 0x1;
constexpr uint32_t kIOLayerArchived = 0x2;
constexpr uint32_t kIOLayerMemory = 0x4;
constexpr uint32_t kIOLayerChecksum = 0x8;
constexpr uint32_t kIOLayerLock = 0x10;
constexpr uint32_t kIOLayerEmpty = 0x40;
constexpr uint32_t kIOLayerAlign = 0x80;
constexpr uint32_t kIOLayerVerify = 0x100;
constexpr uint32_t kIOLayerPatchDetect = 0x200;
constexpr uint32_t kIOLayerPatched = 0x400;

// Operation codes; the entry of code c is entries[(c - 8) / 4].
enum IOOperation : uint32_t {
    kIOOpen = 8,
    kIOClose = 12,
    kIORead = 16,
    kIOWrite = 20,
    kIOFlush = 24,
    kIOGetSize = 28,
    kIOSetSize = 32,
    kIOSeek = 36,
    kIOReopen = 40,
    kIODropCaches = 44,
};
constexpr uint32_t kIOEntryCount = 10;
constexpr uint32_t IOEntryOf(uint32_t code) { return (code - 8) / 4; }

struct IOUnit;
struct IOLayer;

// The parameter block of one operation, zeroed before use.
struct IOParams {
    uint32_t code;
    IOUnit* unit;
    // Open: the path or name; the second path, which the disk layer opens
    // instead of the first when it is set.
    const char* path;
    const char* path2;
    uint32_t flags;      // open: flags or core open mode
    BlockRecord* entry;  // open: the archived file's table entry
    int32_t index;       // open: the table index, -1 for none
    // Open: the memory layer's caller buffer (a Util::Buffer<0>) or the
    // header bytes of the patched-file layer. Read and write: the bytes.
    void* buffer;
    // Read and write: the position. Size query: the size out. Set size and
    // seek: the value.
    uint64_t position;
    uint32_t count;  // read and write: bytes; a read returns the bytes moved
};

using IOEntry = bool (*)(IOLayer* layer, IOParams* params);

// One record of a stack: a layer's entries with the layer below. An empty
// entry of a descriptor is filled from below when the layer is pushed, so
// every entry of a record forwards by calling the same entry of `lower`.
struct IOLayer {
    uint32_t bits;  // this layer's bits ORed with those of every layer below
    IOLayer* lower;
    IOEntry entries[kIOEntryCount];
};

// Calls the layer's entry for params->code; false without a layer or entry.
bool IOLayerDispatch(IOLayer* layer, IOParams* params);

struct IOStack {
    uint32_t selector;
    IOLayer top;
    std::atomic<IOStack*> next;
};

namespace System_Quarry {

// Builds the stack of every selector once and keeps it until the process
// ends. The module is registered on first use under kModuleName.
class IOStackManager {
public:
    static constexpr const char* kModuleName = "System_Quarry::IOStackManager";

    // The top record of the selector's stack; null once the manager has
    // shut down.
    static IOLayer* GetStack(uint32_t selector);
    // Pushes the layers the selector's bits name, in stack order.
    static void PushLayers(IOLayer* top, uint32_t selector);
    static void PushLayer(IOLayer* top, const IOLayer& descriptor);
    static void FillEmptyEntries(IOLayer* top);
    // Number of stacks built for selector (0 or 1), for tests.
    static uint32_t CountStacks(uint32_t selector);
};

}  // namespace System_Quarry

// Per-layer state of units, owned by the layers that create them.
struct IOAlignState;
struct IOVerifyUnit;
struct IOChecksumState;
struct IOSectorHandler;
struct IOPatchedFileState;

// A unit, zero-filled at allocation.
struct IOUnit {
    BlockRecord record;
    uint32_t tableIndex;
    uint64_t position;  // the file pointer of QFileWriteFile and QFileSetFilePointer
    Corvalde::File::Handle file;
    char* name;  // owned copy
    IOChecksumState* checksum;
    Corvalde::Thread::Mutex* lock;
    IOSectorHandler* handler;
    Corvalde::Quarry::QpkErrorHandler* errorHandler;
    Corvalde::File::ScratchBuffer* memory;
    IOAlignState* align;
    IOVerifyUnit* verify;
    IOPatchedFileState* patched;
    IOLayer* stack;
    Corvalde::Quarry::Archive* archive;  // reference held by archived units
    std::atomic<int32_t> refCount;
};

struct QFileHandle {
    IOUnit* unit;
};

// ---------------------------------------------------------------------------
// Unit lifetime.

// A zero-filled unit with count 0 on the selector's stack; null without a
// stack. Constructors open it with IOUnitOpen.
IOUnit* IOUnitAllocate(uint32_t selector);
// Sends open; on success returns a new handle holding one reference, on
// failure frees the unit and returns null.
QFileHandle* IOUnitOpen(IOUnit* unit, IOParams& params);
void IOUnitAddRef(IOUnit* unit);
// One reference less; the last one sends close and frees the unit.
// Returns the remaining count.
int32_t IOUnitRelease(IOUnit* unit);
// Adds a reference to unit, stores it in slot, then releases the old one.
void IOUnitAssign(IOUnit** slot, IOUnit* unit);

// The unit behind a handle; null for an empty handle.
IOUnit* QFileGetUnit(const QFileHandle* handle);

// ---------------------------------------------------------------------------
// Constructors. Flags of QFileOpenDiskIOUnit: 0x4 write, 0x20 lock, 0x40
// no system cache, 0x80 verified writing in aligned 16 MiB blocks. The
// third argument, when set, is the path actually opened; the fourth is
// unused.
bool QFileOpenDiskIOUnit(const char* path, uint32_t flags, const char* secondPath, uint32_t unused,
                         QFileHandle** out);
// Flags: 0x1 truncate an existing file (else a new file is required), 0x20 lock.
bool QFileCreateIOUnit(const char* path, uint32_t flags, uint32_t unused1, uint32_t unused2, QFileHandle** out);
// As QFileCreateIOUnit after creating every missing folder of the path; a
// failure there sets the library's last error to 1006.
bool QFileCreateIOUnitWithFolders(const char* path, uint32_t flags, QFileHandle** out);
// Reads and writes the caller's buffer, or a 32768-byte one of its own when
// buffer is null.
bool QFileCreateMemoryIOUnit(QFileHandle** out, Corvalde::Util::Buffer<0, unsigned char>* buffer);
// A disk unit opened with a core open mode (0x1005 reads an existing file).
bool QFileOpenIOUnit(const char* path, uint32_t openMode, QFileHandle** out);

// ---------------------------------------------------------------------------
// Unit operations.
bool IOUnitReadAt(QFileHandle* handle, void* buffer, uint64_t position, uint32_t count, uint32_t* bytesRead);
bool IOUnitWriteAt(QFileHandle* handle, const void* buffer, uint64_t position, uint32_t count);
bool QFileWriteFile(QFileHandle* handle, const void* buffer, uint32_t count);
bool IOUnitFlush(QFileHandle* handle);
int64_t IOUnitGetSize(QFileHandle* handle);
int64_t QFileGetFileSize(QFileHandle* handle);
uint32_t QFileGetFileSize32(QFileHandle* handle);
bool IOUnitSetSize(QFileHandle* handle, uint64_t size);
bool QFileSetFileSize(QFileHandle* handle, uint64_t size);
void IOUnitDropCaches(QFileHandle* handle);
// Drops the caches (unwritten data is lost), then closes.
bool QFileCloseFileDiscardCache(QFileHandle* handle);

// Moves the unit position: distance from 0 (method 0), the position (1),
// the size (2); other methods count from 0. A result below 0 sets 0 and
// returns 0. The third argument is unused. An empty handle stores nothing.
int64_t QFileSetFilePointer(QFileHandle* handle, int64_t distance, int32_t* unused, uint32_t method);

// Releases the unit and frees the holder; always true.
bool QFileCloseFile(QFileHandle* handle);
// Releases the unit of a holder embedded in another record and clears the
// slot, without freeing the holder.
void QFileResetFileRef(QFileHandle* slot);
// Makes out share the unit of file (none for an empty or null file), with a
// reference of its own; whatever out held before is released.
void QFileCopyFileRef(QFileHandle* out, QFileHandle* file);
// The same from a bare unit, for code that holds units outside a holder.
void QFileCopyFileRef(QFileHandle* handle, IOUnit* unit);

const char* IOUnitGetName(const QFileHandle* handle);
int64_t IOUnitGetStoredSize(const QFileHandle* handle);
// The unit's block entry, for callers that rewrite its flags and sizes;
// null for an empty handle.
BlockRecord* IOUnitBlockRecord(QFileHandle* handle);
// The core file handle beneath the unit; null when it has none.
Corvalde::File::Handle IOUnitGetCoreFile(const QFileHandle* handle);
// The selector of the unit's stack (the bits of its top record).
uint32_t IOUnitGetSelector(const QFileHandle* handle);

// Sends a read or write for unit to layer instead of the unit's top.
bool IOUnitForwardRead(IOLayer* layer, IOUnit* unit, void* buffer, uint64_t position, uint32_t count,
                       uint32_t* bytesRead);
bool IOUnitForwardWrite(IOLayer* layer, IOUnit* unit, const void* buffer, uint64_t position, uint32_t count);

// One end of IOUnitCopyBlock: a unit handle, or else a core file handle.
struct IOEndpoint {
    QFileHandle* unit;
    Corvalde::File::Handle file;
};
// Copies count bytes through buffer (resized to count); the read must
// deliver and the write take every byte.
bool IOUnitCopyBlock(const IOEndpoint& source, uint64_t sourcePosition, const IOEndpoint& destination,
                     uint64_t destinationPosition, uint32_t count, Corvalde::Util::Buffer<0, unsigned char>& buffer);

// The library's last error after QFileCreateIOUnitWithFolders could not
// make a folder.
constexpr uint32_t kQFileErrorCreateFolders = 1006;

// ---------------------------------------------------------------------------
// Archives (Quarry/Archive.h has the archive object and the registry).
//
// An archive handle is the address of a Corvalde::Quarry::Archive, honoured
// only while the archive is open; every call checks it through
// GetArchivePtr. Failures return false (or 0) with the reason in
// QFileGetLastError, which is kept per thread.

using ArchiveHandle = Corvalde::Quarry::Archive*;
namespace Corvalde::Quarry {
using TransferStatusFormatter = void (*)(uint64_t queued, uint64_t present, uint64_t stored, uint32_t bytesPerSecond);
}  // namespace Corvalde::Quarry

uint32_t QFileGetLastError();
bool QFileOpenArchive(const char* path, int32_t priority, uint32_t flags, ArchiveHandle* out);
bool QFileOpenArchiveFromIOUnit(QFileHandle* unit, const char* name, int32_t priority, uint32_t flags,
                                ArchiveHandle* out);
bool QFileOpenArchiveView(ArchiveHandle parent, const char* subPath, int32_t priority, ArchiveHandle* out);
bool QFileCloseArchive(ArchiveHandle handle);
bool QFileCloseArchiveDiscardCache(ArchiveHandle handle);
bool QFileFlushArchive(ArchiveHandle handle);
bool QFileReopenArchive(ArchiveHandle handle);
bool QFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size);
uint32_t QFileGetArchiveUserValue(ArchiveHandle handle);
bool QFileSetArchiveUserValue(ArchiveHandle handle, uint32_t value);
bool QFileGetArchiveFileHandle(ArchiveHandle handle, QFileHandle** out);
bool QFileArchiveHasIOUnit(ArchiveHandle handle, bool* out);
bool QFileGetChecksumFlags(ArchiveHandle handle, uint32_t* out);
bool QFileSetChecksumFlags(ArchiveHandle handle, uint32_t value);
bool QFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const uint8_t* pairs);
// These two return handles without taking a reference: pass them through
// GetArchivePtr before use.
ArchiveHandle QFileGetNextArchive(ArchiveHandle handle);
ArchiveHandle FindOpenArchiveByName(const char* name);
bool QFileSetBasePath(const char* path);
void SetTransferStatusFormatter(Corvalde::Quarry::TransferStatusFormatter formatter);
// Writes the header at the archive start.
bool WriteArchiveHeader(Corvalde::Quarry::Archive* archive);
