// The handle table of the connection layer.
//
// 1. Slots live in chunks of 64 that never move; growing doubles the slot
//    count by adding chunks under the table lock, so a callback may connect
//    while the network thread holds records (the 65th record gives 128).
// 2. A slot is free when the low 16 bits of its handle word are 0; its high
//    16 bits keep the generation, bumped by Retire so old handles go stale.
// 3. The search for a free slot starts after the one found last and wraps
//    to slot 1; slot 0 is reserved (all ones).
// 4. The table outlives a shutdown: the layer retires every slot in use, so
//    handles from before a restart stay stale.
#include <mutex>

#include "ConnState.h"

namespace Corvalde::Net::Conn {
namespace Detail {

namespace {

constexpr uint32_t kReservedHandle = 0xFFFFFFFFu;

uint32_t Generation(uint32_t word)
{
    return word >> 16;
}

void AddChunks(State& s, uint32_t slots)
{
    while (s.slotCount.load() < slots) {
        auto chunk = std::make_unique<Chunk>();
        const uint32_t first = s.slotCount.load();
        for (uint32_t i = 0; i < kChunkSlots; ++i) {
            (*chunk)[i].slotIndex = first + i;
            (*chunk)[i].handle = 1u << 16;
        }
        s.chunks.push_back(std::move(chunk));
        s.slotCount = first + kChunkSlots;
    }
}

}  // namespace

State& GetState()
{
    static State* const state = new State;
    return *state;
}

ConnRecord* SlotRecord(uint32_t index)
{
    State& s = GetState();
    if (index >= s.slotCount.load()) return nullptr;
    return &(*s.chunks[index / kChunkSlots])[index % kChunkSlots];
}

ConnRecord* CurrentRecord(Handle handle)
{
    const uint32_t index = handle & 0xFFFF;
    if (handle == 0 || index == 0) return nullptr;
    ConnRecord* record = SlotRecord(index);
    return record != nullptr && record->handle.load() == handle ? record : nullptr;
}

void ResetTableForStart()
{
    State& s = GetState();
    std::lock_guard table(s.tableLock);
    if (s.slotCount.load() == 0) {
        AddChunks(s, kChunkSlots);
        SlotRecord(0)->handle = kReservedHandle;
    }
}

void RetireAllForShutdown()
{
    State& s = GetState();
    std::lock_guard table(s.tableLock);
    for (uint32_t i = 1; i < s.slotCount.load(); ++i) {
        ConnRecord& record = *SlotRecord(i);
        const uint32_t word = record.handle.load();
        if ((word & 0xFFFF) == 0) continue;
        CloseRecordSocket(record);
        record.state = kStateClosed;
        FreeBuffers(record);
        Retire(word);
    }
}

}  // namespace Detail

using namespace Detail;

Handle NewConn()
{
    State& s = GetState();
    std::lock_guard table(s.tableLock);
    if (!s.running.load() || s.slotCount.load() == 0) return 0;

    const uint32_t size = s.slotCount.load();
    uint32_t found = 0;
    uint32_t index = s.lastFound;
    for (uint32_t tries = 0; tries < size && found == 0; ++tries) {
        index = index + 1 >= size ? 1 : index + 1;
        if ((SlotRecord(index)->handle.load() & 0xFFFF) == 0) found = index;
    }
    if (found == 0) {
        if (size >= kMaxSlots) return 0;
        AddChunks(s, size * 2 > kMaxSlots ? kMaxSlots : size * 2);
        found = size;
    }
    s.lastFound = found;

    ConnRecord& record = *SlotRecord(found);
    const Handle handle = (Generation(record.handle.load()) << 16) | found;
    record.handle = handle;
    record.slotIndex = found;
    record.references = 0;
    record.closeRequested = false;
    record.state = kStateNew;
    record.socket = kNoSocket;
    record.addresses = {};
    record.listenPort = 0;
    record.outgoing = false;
    record.user = nullptr;
    record.callback = nullptr;
    record.lingerDeadline = 0;
    record.connectTimeout = 0;
    record.connectDeadline = 0;
    record.hasDeadline = false;
    record.countedInProgress = false;
    record.broken = false;
    return handle;
}

ConnRecord* Lookup(Handle handle)
{
    State& s = GetState();
    std::lock_guard table(s.tableLock);
    ConnRecord* record = CurrentRecord(handle);
    if (record != nullptr) ++record->references;
    return record;
}

void Release(ConnRecord* record)
{
    if (record == nullptr) return;
    std::lock_guard table(GetState().tableLock);
    if (record->references.load() > 0) --record->references;
}

bool Retire(Handle handle)
{
    State& s = GetState();
    std::lock_guard table(s.tableLock);
    ConnRecord* record = CurrentRecord(handle);
    if (record == nullptr) return false;
    record->handle = ((Generation(handle) + 1) & 0xFFFF) << 16;
    return true;
}

uint32_t GetTableSizeForTesting()
{
    return GetState().slotCount.load();
}

}  // namespace Corvalde::Net::Conn
