// The lock layer (bit 0x10): the top of a unit shared between threads.
//
// 1. Open forwards and, when that succeeds, creates the unit's recursive
//    mutex unless it has one already (a unit moved to another stack keeps
//    its mutex); close forwards, then destroys it.
// 2. Every other operation locks the mutex, forwards and unlocks, also
//    when the forwarded call fails. Nothing else changes.
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Thread.h"
#include "IOLayers.h"

namespace {

using Corvalde::Thread::Mutex;

bool Open(IOLayer* layer, IOParams* params)
{
    if (!IOForward(layer, params)) return false;
    // A unit that moves to another stack (a patch file found by its first
    // read, or at open) keeps the mutex it has: a caller may hold it.
    if (params->unit->lock == nullptr) params->unit->lock = new (CORVALDE_ALLOC(sizeof(Mutex))) Mutex;
    return true;
}

bool Close(IOLayer* layer, IOParams* params)
{
    const bool ok = IOForward(layer, params);
    Mutex* mutex = params->unit->lock;
    params->unit->lock = nullptr;
    if (mutex != nullptr) {
        mutex->Destroy();
        Corvalde::Memory::Free(mutex);
    }
    return ok;
}

bool Locked(IOLayer* layer, IOParams* params)
{
    Mutex* mutex = params->unit->lock;
    if (mutex == nullptr) return IOForward(layer, params);
    mutex->Lock();
    const bool ok = IOForward(layer, params);
    mutex->Unlock();
    return ok;
}

constexpr IOLayer MakeLayer()
{
    IOLayer layer{};
    layer.bits = kIOLayerLock;
    for (auto& entry : layer.entries) entry = &Locked;
    layer.entries[IOEntryOf(kIOOpen)] = &Open;
    layer.entries[IOEntryOf(kIOClose)] = &Close;
    return layer;
}

}  // namespace

const IOLayer kIOLockLayer = MakeLayer();
