// The memory block layer (bit 0x4): a unit over a byte buffer.
//
// 1. Open holds the caller's Util::Buffer<0> or, when none is given, a
//    32768-byte buffer of the unit's own (zero-filled, so that nothing
//    uninitialised is ever read back).
// 2. Read fails beyond the buffer's end; at the end it moves 0 bytes.
//    Otherwise it copies what lies between the position and the end.
// 3. Write and set size refuse ends beyond 32 bits; a write grows the
//    buffer to its end, keeping the contents. Bytes that growth adds
//    before the written ones are zeros.
// 4. Size is the buffer's size. Close frees the holder (and the buffer
//    when it is the unit's own).
// Flush, seek, reopen and drop caches are not implemented.
#include <cstring>
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/ScratchBuffer.h"
#include "IOLayers.h"

namespace {

using Corvalde::File::ScratchBuffer;
using ByteBuffer = Corvalde::Util::Buffer<0, unsigned char>;

bool Open(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    auto* caller = static_cast<ByteBuffer*>(params->buffer);
    unit->memory = new (CORVALDE_ALLOC(sizeof(ScratchBuffer))) ScratchBuffer(caller);
    if (caller == nullptr && unit->memory->buffer->size != 0)
        std::memset(unit->memory->buffer->data, 0, unit->memory->buffer->size);
    unit->position = 0;
    return true;
}

bool Close(IOLayer*, IOParams* params)
{
    IOUnit* unit = params->unit;
    if (unit->memory != nullptr) {
        unit->memory->~ScratchBuffer();
        Corvalde::Memory::Free(unit->memory);
        unit->memory = nullptr;
    }
    return true;
}

bool Read(IOLayer*, IOParams* params)
{
    const ByteBuffer* buffer = params->unit->memory->buffer;
    const uint32_t wanted = params->count;
    params->count = 0;
    if (params->position > buffer->size) return false;
    const uint64_t available = buffer->size - params->position;
    const uint32_t count = available < wanted ? static_cast<uint32_t>(available) : wanted;
    if (count != 0) std::memcpy(params->buffer, buffer->data + params->position, count);
    params->count = count;
    return true;
}

bool Write(IOLayer*, IOParams* params)
{
    ByteBuffer* buffer = params->unit->memory->buffer;
    const uint64_t end = params->position + params->count;
    if (end > UINT32_MAX || end < params->position) return false;
    const uint32_t oldSize = buffer->size;
    if (end > oldSize) {
        buffer->Resize(end);
        // A gap before the write reads back as zeros, never as whatever the
        // allocator left there.
        if (params->position > oldSize) std::memset(buffer->data + oldSize, 0, params->position - oldSize);
    }
    if (params->count != 0) std::memcpy(buffer->data + params->position, params->buffer, params->count);
    return true;
}

bool GetSize(IOLayer*, IOParams* params)
{
    params->position = params->unit->memory->buffer->size;
    return true;
}

bool SetSize(IOLayer*, IOParams* params)
{
    if (params->position > UINT32_MAX) return false;
    ByteBuffer* buffer = params->unit->memory->buffer;
    const uint32_t oldSize = buffer->size;
    buffer->Resize(params->position);
    if (buffer->size > oldSize) std::memset(buffer->data + oldSize, 0, buffer->size - oldSize);
    return true;
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerMemory;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    layer.entries[IOEntryOf(kIORead)] = &Read;
    layer.entries[IOEntryOf(kIOWrite)] = &Write;
    layer.entries[IOEntryOf(kIOGetSize)] = &GetSize;
    layer.entries[IOEntryOf(kIOSetSize)] = &SetSize;
    return layer;
}

}  // namespace

const IOLayer kIOMemoryLayer = MakeLayer();
