// IO units: their lifetime, the operations the rest of the program calls
// and the constructors of disk and memory units.
//
// 1. Every operation fills one parameter block and dispatches it on the
//    unit's stack top; a unit without a stack fails every operation.
// 2. A unit lives from a successful open to its last release; close runs
//    once, from that release. A failed open frees the unit before any
//    handle exists.
// 3. Operations on an empty handle give fixed results instead (false, -1,
//    true or nothing, as each function says).
#include <cstring>
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"
#include "Quarry/LastError.h"

namespace {

using Corvalde::File::Handle;

// The unit was built with placement new in memory from the core allocator, so its destructor is
// run by hand before the memory goes back. Nothing is dispatched here: what the layers hold must
// already be gone, through close or because open failed.
void FreeUnit(IOUnit* unit)
{
    unit->~IOUnit();
    Corvalde::Memory::Free(unit);
}

// Takes no reference of its own; the caller must have added the one this handle will give back
// when it is closed.
QFileHandle* NewHandle(IOUnit* unit)
{
    QFileHandle* handle = static_cast<QFileHandle*>(CORVALDE_ALLOC(sizeof(QFileHandle)));
    handle->unit = unit;
    return handle;
}

// Results come back in the same block: a size query leaves its answer in position, a read leaves
// the bytes moved in count.
bool Run(IOUnit* unit, IOParams& params) { return unit->stack != nullptr && IOLayerDispatch(unit->stack, &params); }

// The block is taken by value because opening writes the code and the unit into it. With a null
// out the handle is closed at once, so the call still creates or opens the file and only reports
// whether that worked.
bool Construct(uint32_t selector, IOParams params, QFileHandle** out)
{
    if (out != nullptr) *out = nullptr;
    IOUnit* unit = IOUnitAllocate(selector);
    if (unit == nullptr) return false;
    // A failed open has already freed the unit, so there is nothing to clean up here.
    QFileHandle* handle = IOUnitOpen(unit, params);
    if (out != nullptr)
        *out = handle;
    else if (handle != nullptr)
        QFileCloseFile(handle);
    return handle != nullptr;
}

// The buffer stays null, which the memory layer takes as a request for a buffer of its own.
IOParams OpenParams(const char* path, const char* path2, uint32_t mode)
{
    IOParams params{};
    params.code = kIOOpen;
    params.path = path;
    params.path2 = path2;
    params.flags = mode;
    params.index = -1;
    return params;
}

constexpr uint32_t kModeCreateNew = 0xC07;
constexpr uint32_t kModeCreateOrTruncate = 0x407;

}  // namespace

// Gives null once the stack manager has shut down. The stack is shared by every unit with the same
// selector and belongs to the manager, so freeing a unit must leave it alone. The first reference
// is added by IOUnitOpen, not here.
IOUnit* IOUnitAllocate(uint32_t selector)
{
    IOLayer* stack = System_Quarry::IOStackManager::GetStack(selector);
    if (stack == nullptr) return nullptr;
    IOUnit* unit = new (CORVALDE_ALLOC(sizeof(IOUnit))) IOUnit{};
    unit->stack = stack;
    return unit;
}

// Takes over the unit whatever the outcome: after a null result the caller must not touch it
// again. No close is dispatched for a failed open, so a layer that refuses to open has to release
// what it took itself.
QFileHandle* IOUnitOpen(IOUnit* unit, IOParams& params)
{
    params.code = kIOOpen;
    params.unit = unit;
    if (!Run(unit, params)) {
        FreeUnit(unit);
        return nullptr;
    }
    IOUnitAddRef(unit);
    return NewHandle(unit);
}

void IOUnitAddRef(IOUnit* unit)
{
    // Relaxed order is enough because the caller already has a hold on the unit and the increment
    // publishes no data.
    if (unit != nullptr) unit->refCount.fetch_add(1, std::memory_order_relaxed);
}

int32_t IOUnitRelease(IOUnit* unit)
{
    if (unit == nullptr) return 0;
    // fetch_sub returns the old count, so an old value of 1 gives 0 and this caller closes the
    // unit. The acquire-release order makes the other holders' earlier writes visible to the one
    // that closes.
    const int32_t remaining = unit->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
        IOParams params = IOMakeParams(kIOClose, unit);
        // The result of close is dropped; the unit is freed even when closing fails.
        Run(unit, params);
        FreeUnit(unit);
    }
    return remaining;
}

// The new unit gains its reference before the old one loses its own. Assigning a unit to a slot
// that already holds it thus goes 1, 2, 1; the other order would reach 0 and free it.
void IOUnitAssign(IOUnit** slot, IOUnit* unit)
{
    IOUnitAddRef(unit);
    IOUnit* old = *slot;
    *slot = unit;
    IOUnitRelease(old);
}

IOUnit* QFileGetUnit(const QFileHandle* handle) { return handle != nullptr ? handle->unit : nullptr; }

// ---------------------------------------------------------------------------
// Constructors.

bool QFileOpenDiskIOUnit(const char* path, uint32_t flags, const char* secondPath, uint32_t, QFileHandle** out)
{
    uint32_t mode = (flags & 0x4) ? 0x207 : 0x1005;
    uint32_t selector = kIOLayerDisk;
    if (flags & 0x20) selector |= kIOLayerLock;
    // The extra selector bits pick a separate stack, since stacks are found by their whole
    // selector. PushLayers adds the alignment unit together with the verify layer, so the align
    // bit by itself pushes no record.
    if (flags & 0x40) {
        mode |= Corvalde::File::kOpenNoCache;
        selector |= kIOLayerEmpty | kIOLayerAlign;
    }
    if (flags & 0x80) selector |= kIOLayerVerify;
    return Construct(selector, OpenParams(path, secondPath, mode), out);
}

bool QFileCreateIOUnit(const char* path, uint32_t flags, uint32_t, uint32_t, QFileHandle** out)
{
    const uint32_t mode = (flags & 0x1) ? kModeCreateOrTruncate : kModeCreateNew;
    const uint32_t selector = (flags & 0x20) ? (kIOLayerDisk | kIOLayerLock) : kIOLayerDisk;
    return Construct(selector, OpenParams(path, nullptr, mode), out);
}

// For "out/logs/a.bin" the last separator is at index 8, so the folder is "out/logs". A path with
// no separator, or with its only one at the start, needs no folder and goes straight to the
// create.
bool QFileCreateIOUnitWithFolders(const char* path, uint32_t flags, QFileHandle** out)
{
    // Cleared here too, because the early returns below never reach Construct.
    if (out != nullptr) *out = nullptr;
    if (path == nullptr) return false;
    // The folder part: everything before the last separator.
    const char* last = nullptr;
    for (const char* at = path; *at != '\0'; ++at)
        if (*at == '/' || *at == '\\') last = at;
    if (last != nullptr && last != path) {
        const std::size_t length = static_cast<std::size_t>(last - path);
        char* folder = static_cast<char*>(CORVALDE_ALLOC(length + 1));
        std::memcpy(folder, path, length);
        folder[length] = '\0';
        // A folder that already exists counts as made; creation is tried only when the check
        // fails.
        const bool made = Corvalde::File::IsDirectory(folder) || Corvalde::File::CreateDirectory(folder, true);
        Corvalde::Memory::Free(folder);
        if (!made) {
            Corvalde::Quarry::SetLastError(kQFileErrorCreateFolders);
            return false;
        }
    }
    return QFileCreateIOUnit(path, flags, 0, 0, out);
}

// A caller's buffer is used in place and must outlive the last reference to the unit. Writes may
// grow it, so pointers into its data can go stale.
bool QFileCreateMemoryIOUnit(QFileHandle** out, Corvalde::Util::Buffer<0, unsigned char>* buffer)
{
    IOParams params = OpenParams(nullptr, nullptr, 0);
    params.buffer = buffer;
    return Construct(kIOLayerMemory, params, out);
}

bool QFileOpenIOUnit(const char* path, uint32_t openMode, QFileHandle** out)
{
    return Construct(kIOLayerDisk, OpenParams(path, nullptr, openMode), out);
}

// ---------------------------------------------------------------------------
// Operations.

bool IOUnitForwardRead(IOLayer* layer, IOUnit* unit, void* buffer, uint64_t position, uint32_t count,
                       uint32_t* bytesRead)
{
    IOParams params = IOMakeParams(kIORead, unit);
    params.buffer = buffer;
    params.position = position;
    params.count = count;
    const bool ok = IOLayerDispatch(layer, &params);
    // A short read is still a success: 100 bytes asked at position 90 of a 100-byte memory unit
    // give true and 10. After a failure the count in the block means nothing, so 0 is reported.
    if (bytesRead != nullptr) *bytesRead = ok ? params.count : 0;
    return ok;
}

// Starts at the given layer rather than at the unit's top, so a layer can pass its own lower
// record and write beneath itself.
bool IOUnitForwardWrite(IOLayer* layer, IOUnit* unit, const void* buffer, uint64_t position, uint32_t count)
{
    IOParams params = IOMakeParams(kIOWrite, unit);
    params.buffer = const_cast<void*>(buffer);
    params.position = position;
    params.count = count;
    return IOLayerDispatch(layer, &params);
}

bool IOUnitReadAt(QFileHandle* handle, void* buffer, uint64_t position, uint32_t count, uint32_t* bytesRead)
{
    if (bytesRead != nullptr) *bytesRead = 0;
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return false;
    return IOUnitForwardRead(unit->stack, unit, buffer, position, count, bytesRead);
}

bool IOUnitWriteAt(QFileHandle* handle, const void* buffer, uint64_t position, uint32_t count)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return false;
    return IOUnitForwardWrite(unit->stack, unit, buffer, position, count);
}

// The position belongs to the unit, so handles that share a unit share it too. It moves only after
// a successful write; IOUnitWriteAt leaves it alone.
bool QFileWriteFile(QFileHandle* handle, const void* buffer, uint32_t count)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr || !IOUnitForwardWrite(unit->stack, unit, buffer, unit->position, count)) return false;
    unit->position += count;
    return true;
}

// An empty handle counts as flushed, but a plain memory unit returns false because its stack ends
// in the failing entry for this operation.
bool IOUnitFlush(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return true;
    IOParams params = IOMakeParams(kIOFlush, unit);
    return Run(unit, params);
}

int64_t IOUnitGetSize(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return -1;
    IOParams params = IOMakeParams(kIOGetSize, unit);
    return Run(unit, params) ? static_cast<int64_t>(params.position) : -1;
}

int64_t QFileGetFileSize(QFileHandle* handle) { return IOUnitGetSize(handle); }

// Keeps the low 32 bits: a size of 4294967301 gives 5, and the failure value -1 becomes
// 0xFFFFFFFF.
uint32_t QFileGetFileSize32(QFileHandle* handle) { return static_cast<uint32_t>(IOUnitGetSize(handle)); }

bool IOUnitSetSize(QFileHandle* handle, uint64_t size)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return true;
    IOParams params = IOMakeParams(kIOSetSize, unit);
    params.position = size;
    return Run(unit, params);
}

bool QFileSetFileSize(QFileHandle* handle, uint64_t size) { return IOUnitSetSize(handle, size); }

// The result is ignored, so on a stack where no layer implements this operation the call has no
// effect.
void IOUnitDropCaches(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return;
    IOParams params = IOMakeParams(kIODropCaches, unit);
    Run(unit, params);
}

bool QFileCloseFileDiscardCache(QFileHandle* handle)
{
    // Must come before the close, which frees the handle and may free the unit.
    IOUnitDropCaches(handle);
    return QFileCloseFile(handle);
}

// Method 1 counts from the unit's position, 2 from its size, and other values from 0. From
// position 100, a distance of -30 gives 70 and -150 stops at 0. The end of the file is no limit: a
// memory unit fills such a gap with zeros on the next write.
int64_t QFileSetFilePointer(QFileHandle* handle, int64_t distance, int32_t*, uint32_t method)
{
    IOUnit* unit = QFileGetUnit(handle);
    int64_t base = 0;
    if (unit != nullptr && method == 1) base = static_cast<int64_t>(unit->position);
    if (unit != nullptr && method == 2) base = IOUnitGetSize(handle);
    int64_t result = 0;
    // An overflow upwards stops at INT64_MAX; one downwards becomes -1, which the next line turns
    // into 0.
    if (__builtin_add_overflow(distance, base, &result)) result = distance < 0 ? -1 : INT64_MAX;
    if (result < 0) result = 0;
    if (unit != nullptr) unit->position = static_cast<uint64_t>(result);
    return result;
}

// Frees the handle, but the unit closes only if this was its last reference. The result is true
// even when the layers fail to close.
bool QFileCloseFile(QFileHandle* handle)
{
    if (handle == nullptr) return true;
    IOUnit* unit = handle->unit;
    handle->unit = nullptr;
    IOUnitRelease(unit);
    Corvalde::Memory::Free(handle);
    return true;
}

// Empties the handle without freeing it, so its owner can fill it again with QFileCopyFileRef.
void QFileResetFileRef(QFileHandle* slot)
{
    if (slot == nullptr) return;
    IOUnit* unit = slot->unit;
    slot->unit = nullptr;
    IOUnitRelease(unit);
}

void QFileCopyFileRef(QFileHandle* out, QFileHandle* file) { QFileCopyFileRef(out, QFileGetUnit(file)); }

// Follows the order of IOUnitAssign, for the same reason; a null unit just empties the handle.
void QFileCopyFileRef(QFileHandle* handle, IOUnit* unit)
{
    if (handle == nullptr) return;
    IOUnitAddRef(unit);
    IOUnit* old = handle->unit;
    handle->unit = unit;
    IOUnitRelease(old);
}

// The text belongs to the unit and the disk layer frees it on close, so it must not be kept past
// the last reference.
const char* IOUnitGetName(const QFileHandle* handle)
{
    const IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr && unit->name != nullptr ? unit->name : "";
}

// Reads the recorded field without asking the layers. The disk layer sets it at open and does not
// update it on writes; IOUnitGetSize gives the current size.
int64_t IOUnitGetStoredSize(const QFileHandle* handle)
{
    const IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? static_cast<int64_t>(unit->record.storedSize) : -1;
}

BlockRecord* IOUnitBlockRecord(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? &unit->record : nullptr;
}

// The unit keeps ownership and closes this handle itself. A reopen replaces it, so fetch it again
// afterwards.
Handle IOUnitGetCoreFile(const QFileHandle* handle)
{
    const IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr ? unit->file : nullptr;
}

// Relies on unit->stack pointing at the top member of an IOStack, as GetStack returns it; a
// pointer to a lower record would give a wrong address.
uint32_t IOUnitGetSelector(const QFileHandle* handle)
{
    const IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr || unit->stack == nullptr) return 0;
    // The stack record sits inside its IOStack.
    const IOStack* stack = reinterpret_cast<const IOStack*>(reinterpret_cast<const char*>(unit->stack) -
                                                            offsetof(IOStack, top));
    return stack->selector;
}

namespace {

// Unlike IOUnitReadAt, this treats a short read as a failure. The unit is used when both members
// are set.
bool EndpointRead(const IOEndpoint& end, void* buffer, uint64_t position, uint32_t count)
{
    uint32_t moved = 0;
    if (end.unit != nullptr) return IOUnitReadAt(end.unit, buffer, position, count, &moved) && moved == count;
    if (end.file == nullptr) return false;
    // The core call takes the count by reference and changes it to the bytes moved, so it has to
    // start as the wanted number.
    moved = count;
    return Corvalde::File::ReadAt(end.file, buffer, static_cast<int64_t>(position), moved, 0) && moved == count;
}

bool EndpointWrite(const IOEndpoint& end, const void* buffer, uint64_t position, uint32_t count)
{
    if (end.unit != nullptr) return IOUnitWriteAt(end.unit, buffer, position, count);
    if (end.file == nullptr) return false;
    uint32_t moved = count;
    return Corvalde::File::WriteAt(end.file, buffer, static_cast<int64_t>(position), moved, 0) && moved == count;
}

}  // namespace

bool IOUnitCopyBlock(const IOEndpoint& source, uint64_t sourcePosition, const IOEndpoint& destination,
                     uint64_t destinationPosition, uint32_t count, Corvalde::Util::Buffer<0, unsigned char>& buffer)
{
    // The whole block is read before any of it is written, so overlapping ranges of one file copy
    // correctly and a failed read leaves the destination untouched. A count of 0 succeeds without
    // looking at either endpoint.
    buffer.Resize(count);
    if (count == 0) return true;
    return EndpointRead(source, buffer.data, sourcePosition, count) &&
           EndpointWrite(destination, buffer.data, destinationPosition, count);
}
