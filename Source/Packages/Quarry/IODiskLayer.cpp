// The disk file layer (bit 0x1): the base of every unit over a file.
//
// 1. Open opens the second path when it is set, else the path, with the
//    open mode of the parameter block; it stores the core handle and a
//    copy of the path, and sets both size fields of the unit to the file's
//    size when the file information is available (zero, unasked, after an
//    exclusive create).
// 2. Read, write, flush, size, set size and seek call the core file API on
//    the unit's handle; a read reports the bytes it moved.
// 3. Reopen opens the handle's own path again with its own open mode (less
//    truncation and exclusive creation) and keeps the new handle only when
//    that open succeeds.
// 4. Close frees the path copy and closes the handle.
// Nothing is forwarded: this layer is the bottom of its stack.
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/String.h"
#include "IOLayers.h"

namespace {

namespace File = Corvalde::File;

bool Open(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    const char* path = params->path2 != nullptr ? params->path2 : params->path;
    if (path == nullptr) return false;
    File::Handle handle = nullptr;
    if (!File::Open(path, params->flags, handle)) return false;
    unit->file = handle;
    File::FileInfo info{};
    // What an exclusive create made is empty: nothing to ask the disk.
    if ((params->flags & File::kOpenExclusive) != 0) {
        unit->record.storedSize = 0;
        unit->record.fileSize = 0;
    } else if (File::GetFileInfo(handle, info)) {
        unit->record.storedSize = info.size;
        unit->record.fileSize = info.size;
    }
    unit->name = Corvalde::String::NewCopy(path);
    unit->position = 0;
    return true;
}

bool Close(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    Corvalde::Memory::Free(unit->name);
    unit->name = nullptr;
    const bool ok = unit->file == nullptr || File::Close(unit->file);
    unit->file = nullptr;
    return ok;
}

bool Read(IOLayer*, IOParams* params)
{
    uint32_t count = params->count;
    params->count = 0;
    if (params->position > static_cast<uint64_t>(INT64_MAX)) return false;
    if (!File::ReadAt(params->unit->file, params->buffer, static_cast<int64_t>(params->position), count, 0)) return false;
    params->count = count;
    return true;
}

bool Write(IOLayer*, IOParams* params)
{
    if (params->position > static_cast<uint64_t>(INT64_MAX)) return false;
    uint32_t count = params->count;
    return File::WriteAt(params->unit->file, params->buffer, static_cast<int64_t>(params->position), count, 0) &&
           count == params->count;
}

bool Flush(IOLayer*, IOParams* params) { return File::Flush(params->unit->file); }

bool GetSize(IOLayer*, IOParams* params)
{
    uint64_t size = 0;
    if (params->unit->file == nullptr || !File::GetFileSize(params->unit->file, size)) return false;
    params->position = size;
    return true;
}

bool SetSize(IOLayer*, IOParams* params)
{
    if (params->position > static_cast<uint64_t>(INT64_MAX)) return false;
    return File::SetEndOfFile(params->unit->file, static_cast<int64_t>(params->position), File::kFromBeginning);
}

bool Seek(IOLayer*, IOParams* params)
{
    if (params->position > static_cast<uint64_t>(INT64_MAX)) return false;
    return File::SetPosition(params->unit->file, static_cast<int64_t>(params->position), File::kFromBeginning);
}

bool Reopen(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    if (unit->file == nullptr || unit->file->name == nullptr) return false;
    char* path = Corvalde::String::NewCopy(unit->file->name);
    // Reopening must never truncate or recreate the file it had open.
    const uint32_t mode = (unit->file->mode & ~(File::kOpenTruncate | File::kOpenCreateTruncate | File::kOpenExclusive)) |
                          File::kOpenExisting;
    File::Close(unit->file);
    unit->file = nullptr;
    File::Handle handle = nullptr;
    const bool ok = File::Open(path, mode, handle);
    Corvalde::Memory::Free(path);
    if (ok) unit->file = handle;
    return ok;
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerDisk;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    layer.entries[IOEntryOf(kIORead)] = &Read;
    layer.entries[IOEntryOf(kIOWrite)] = &Write;
    layer.entries[IOEntryOf(kIOFlush)] = &Flush;
    layer.entries[IOEntryOf(kIOGetSize)] = &GetSize;
    layer.entries[IOEntryOf(kIOSetSize)] = &SetSize;
    layer.entries[IOEntryOf(kIOSeek)] = &Seek;
    layer.entries[IOEntryOf(kIOReopen)] = &Reopen;
    return layer;
}

}  // namespace

const IOLayer kIODiskLayer = MakeLayer();
