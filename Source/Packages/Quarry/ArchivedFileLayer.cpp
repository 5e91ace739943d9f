// The archived-file layer (selector bit 0x2): a file stored in an archive.
//
// 1. Open copies the table entry, index and name into the unit (unless it
//    is a reopen, flag 0x10000) and builds the unit's handler and error
//    handler. The unit's reference on its archive is taken by the
//    constructor and kept until close or QFileDetachFileArchive.
// 2. Read clips the request to the file, hands it to the handler (the
//    first read of a multi-sector file loads its offset table) and moves
//    the unit position past what was read. A failure is offered to the
//    error handler.
// 3. Write goes to the handler at the unit position; size queries answer
//    the file size; set size stores it and lets the handler grow.
// 4. Close flushes, destroys the handlers and drops the archive reference.
// Nothing is forwarded: the bytes come from the handler's source unit.
#include <cstring>
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "FileErrorHandler.h"
#include "IOLayers.h"
#include "Quarry/Archive.h"
#include "Quarry/LastError.h"
#include "Quarry/QFileRead.h"
#include "Quarry/SectorHandlers.h"

namespace {

using Corvalde::Quarry::Archive;
using System_Quarry::IOHandler;

constexpr uint32_t kOpenReopen = 0x10000;

IOHandler* HandlerOf(IOUnit* unit) { return unit->handler != nullptr ? unit->handler->handler.get() : nullptr; }

Archive* TablesArchive(Archive* archive)
{
    while (archive != nullptr && archive->parent != nullptr) archive = archive->parent;
    return archive;
}

void DestroyHandlers(IOUnit* unit)
{
    delete unit->handler;
    unit->handler = nullptr;
    delete unit->errorHandler;
    unit->errorHandler = nullptr;
}

bool Open(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    Archive* tables = TablesArchive(unit->archive);
    if (tables == nullptr || tables->unit.unit == nullptr) return false;
    if ((params->flags & kOpenReopen) == 0) {
        if (params->entry == nullptr) return false;
        unit->record = *params->entry;
        unit->tableIndex = uint32_t(params->index);
        unit->position = 0;
        const char* name = params->path != nullptr ? params->path : "";
        const std::size_t length = std::strlen(name);
        Corvalde::Memory::Free(unit->name);
        unit->name = static_cast<char*>(CORVALDE_ALLOC(length + 1));
        std::memcpy(unit->name, name, length + 1);
    }
    DestroyHandlers(unit);
    unit->handler = new (std::nothrow) IOSectorHandler;
    if (unit->handler == nullptr) return false;
    unit->handler->handler = System_Quarry::MakeHandler(unit, tables, params->flags);
    unit->errorHandler = Corvalde::Quarry::NewErrorHandler(params->flags);
    if (!unit->handler->handler || unit->errorHandler == nullptr) {
        DestroyHandlers(unit);
        return false;
    }
    return true;
}

bool Close(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOHandler* handler = HandlerOf(unit);
    const bool ok = handler == nullptr || handler->Flush();
    DestroyHandlers(unit);
    Archive* archive = unit->archive;
    unit->archive = nullptr;
    if (archive != nullptr) Corvalde::Quarry::ReleaseArchivePtr(archive);
    Corvalde::Memory::Free(unit->name);
    unit->name = nullptr;
    return ok;
}

bool Read(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOHandler* handler = HandlerOf(unit);
    const uint32_t asked = params->count;
    params->count = 0;
    if (handler == nullptr) return false;
    unit->position = params->position;
    const uint32_t count = handler->ClipCount(asked, params->position);
    if (count == 0) return true;
    auto* sector = dynamic_cast<System_Quarry::SectorReadHandler*>(handler);
    const bool first = sector != nullptr && sector->NeedsFirstRead();
    bool ok = first ? handler->FirstRead(params->buffer, params->position, count)
                    : handler->Read(params->buffer, params->position, count);
    if (!ok && unit->errorHandler != nullptr)
        ok = unit->errorHandler->OnFileReadError(unit, params->buffer, params->position, count);
    if (!ok) return false;
    unit->position += count;
    params->count = count;
    return true;
}

bool Write(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    IOHandler* handler = HandlerOf(unit);
    if (handler == nullptr) return false;
    // The position is the operation's: QFileWriteFile passes the unit
    // position and moves it itself.
    bool ok = handler->Write(params->buffer, params->position, params->count);
    if (!ok && unit->errorHandler != nullptr)
        ok = unit->errorHandler->OnFileWriteError(unit, params->buffer, params->position, params->count);
    return ok;
}

bool Flush(IOLayer*, IOParams* params)
{
    IOHandler* handler = HandlerOf(params->unit);
    return handler == nullptr || handler->Flush();
}

bool GetSize(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    params->position = unit->record.fileSize;
    // A detached compressor answers the room its encoded form may take.
    if (unit->archive == nullptr && int32_t(unit->tableIndex) == -1)
        if (auto* writer = dynamic_cast<System_Quarry::SectorReadWriteHandler*>(HandlerOf(unit)))
            params->position = writer->EncodedBound();
    return true;
}

bool SetSize(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    const bool grew = params->position > unit->record.fileSize;
    unit->record.fileSize = params->position;
    IOHandler* handler = HandlerOf(unit);
    return !grew || handler == nullptr || handler->Grow();
}

}  // namespace

extern const IOLayer kIOArchivedLayer = {
    kIOLayerArchived, nullptr, {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr, nullptr, nullptr}};

bool IOUnitOpenArchivedFile(const char* name, Archive* archive, const BlockRecord& entry, int32_t index,
                            uint32_t flags, QFileHandle** out)
{
    uint32_t selector = kIOLayerArchived;
    if (flags & 0x20) selector |= kIOLayerLock;
    if (entry.flags & 0x00F00000) selector |= kIOLayerPatchDetect;
    return IOUnitOpenArchivedUnit(selector, name, archive, entry, index, flags, out);
}

bool IOUnitOpenArchivedUnit(uint32_t selector, const char* name, Archive* archive, const BlockRecord& entry,
                            int32_t index, uint32_t flags, QFileHandle** out)
{
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || archive == nullptr) return false;
    IOUnit* unit = IOUnitAllocate(selector);
    if (unit == nullptr) return false;
    Archive* held = Corvalde::Quarry::GetArchivePtr(archive, true);
    if (held == nullptr) {
        unit->~IOUnit();
        Corvalde::Memory::Free(unit);
        return false;
    }
    unit->archive = held;
    IOParams params = IOMakeParams(kIOOpen, unit);
    params.path = name;
    params.entry = const_cast<BlockRecord*>(&entry);
    params.index = index;
    params.flags = flags;
    // A failed open frees the unit without closing it.
    *out = IOUnitOpen(unit, params);
    if (*out == nullptr) {
        Corvalde::Quarry::ReleaseArchivePtr(held);
        return false;
    }
    return true;
}

bool QFileSetFileDataSource(QFileHandle* handle, QFileHandle* source, uint64_t base)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return false;
    IOHandler* handler = HandlerOf(unit);
    if (handler == nullptr) return false;
    handler->SetSource(QFileGetUnit(source), base);
    return true;
}

bool QFileGetBadSectors(QFileHandle* handle, std::vector<uint32_t>& out)
{
    out.clear();
    IOUnit* unit = QFileGetUnit(handle);
    return unit != nullptr && unit->errorHandler != nullptr && unit->errorHandler->GetBadSectors(out);
}

bool QFileDetachFileArchive(IOUnit* unit)
{
    if (unit == nullptr) return false;
    Archive* archive = unit->archive;
    unit->archive = nullptr;
    if (archive != nullptr) Corvalde::Quarry::ReleaseArchivePtr(archive);
    return true;
}

const System_Quarry::SectorReadCounters* IOUnitSectorCounters(QFileHandle* handle)
{
    IOUnit* unit = QFileGetUnit(handle);
    if (unit == nullptr) return nullptr;
    auto* sector = dynamic_cast<System_Quarry::SectorReadHandler*>(HandlerOf(unit));
    return sector != nullptr ? &sector->Counters() : nullptr;
}
