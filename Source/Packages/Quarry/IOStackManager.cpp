// The IO stack manager: one stack of layer records per selector value,
// built on first request and kept until the process ends.
//
// 1. A stack is built once per selector from the layer descriptors whose
//    bits are set, bottom first: the base layer (archived, else memory,
//    else disk), patched file, checksum, empty, verified write with the
//    alignment unit above it, patch detection, and the lock layer on top.
// 2. Every entry that a pushed layer leaves empty is filled from below, so
//    each operation forms its own chain: a forwarding entry calls the same
//    entry of its record's `lower`, which is the next layer down that
//    implements the operation (or the template's failing entry).
// 3. The list of stacks is read without the mutex: links are published
//    with release and read with acquire, and no stack is removed or
//    changed after it is linked. Appending takes the mutex; a builder that
//    lost the race frees its stack.
// 4. The manager is a module of the core registry; its shutdown frees
//    every stack at process exit.
#include <new>

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Using.h"
#include "IOLayers.h"

namespace {

bool FailingEntry(IOLayer*, IOParams*) { return false; }

constexpr IOLayer MakeTemplate()
{
    IOLayer layer{};
    for (auto& entry : layer.entries) entry = &FailingEntry;
    return layer;
}

struct Manager {
    std::atomic<IOStack*> first{nullptr};
    Corvalde::Thread::Mutex mutex;
};

std::atomic<Manager*> gManager{nullptr};
std::atomic<bool> gShutDown{false};
Corvalde::Thread::OnceFlag gOnce{};

void FreeRecordsBelow(IOLayer* top)
{
    IOLayer* record = top->lower;
    while (record != nullptr) {
        IOLayer* lower = record->lower;
        Corvalde::Memory::Free(record);
        record = lower;
    }
    top->lower = nullptr;
}

void FreeStack(IOStack* stack)
{
    FreeRecordsBelow(&stack->top);
    stack->~IOStack();
    Corvalde::Memory::Free(stack);
}

// Later stacks first, as the list was built.
void TearDown(IOStack* stack)
{
    if (stack == nullptr) return;
    TearDown(stack->next.load(std::memory_order_acquire));
    FreeStack(stack);
}

void Shutdown()
{
    Manager* manager = gManager.exchange(nullptr, std::memory_order_acq_rel);
    gShutDown.store(true, std::memory_order_release);
    if (manager == nullptr) return;
    TearDown(manager->first.load(std::memory_order_acquire));
    manager->mutex.Destroy();
    manager->~Manager();
    Corvalde::Memory::Free(manager);
}

// Holds the module's use until static destruction, whose release runs the
// shutdown.
struct ModuleUse {
    Corvalde::Using::GlobalUse use{System_Quarry::IOStackManager::kModuleName, &Shutdown};
    ModuleUse()
    {
        Corvalde::Using::AddDependency(System_Quarry::IOStackManager::kModuleName, "Corvalde::Memory");
        Corvalde::Using::AddDependency(System_Quarry::IOStackManager::kModuleName, "Corvalde::Thread");
    }
};

void CreateManager(void*)
{
    static ModuleUse use;
    Manager* manager = new (CORVALDE_ALLOC(sizeof(Manager))) Manager;
    gManager.store(manager, std::memory_order_release);
}

IOStack* Find(Manager* manager, uint32_t selector)
{
    for (IOStack* stack = manager->first.load(std::memory_order_acquire); stack != nullptr;
         stack = stack->next.load(std::memory_order_acquire)) {
        if (stack->selector == selector) return stack;
    }
    return nullptr;
}

void Build(Manager* manager, uint32_t selector)
{
    IOStack* stack = new (CORVALDE_ALLOC(sizeof(IOStack))) IOStack{selector, kIOTemplateLayer, {nullptr}};
    System_Quarry::IOStackManager::PushLayers(&stack->top, selector);

    std::lock_guard<Corvalde::Thread::Mutex> guard(manager->mutex);
    std::atomic<IOStack*>* link = &manager->first;
    for (IOStack* at = link->load(std::memory_order_acquire); at != nullptr; at = link->load(std::memory_order_acquire)) {
        if (at->selector == selector) {
            FreeStack(stack);
            return;
        }
        link = &at->next;
    }
    link->store(stack, std::memory_order_release);
}

}  // namespace

const IOLayer kIOTemplateLayer = MakeTemplate();

bool IOLayerDispatch(IOLayer* layer, IOParams* params)
{
    if (layer == nullptr || params->code < kIOOpen || params->code > kIODropCaches || params->code % 4 != 0) return false;
    IOEntry entry = layer->entries[IOEntryOf(params->code)];
    return entry != nullptr && entry(layer, params);
}

namespace System_Quarry {

IOLayer* IOStackManager::GetStack(uint32_t selector)
{
    if (gShutDown.load(std::memory_order_acquire)) return nullptr;
    Corvalde::Thread::CallOnce(&gOnce, &CreateManager);
    Manager* manager = gManager.load(std::memory_order_acquire);
    if (manager == nullptr) return nullptr;
    IOStack* stack = Find(manager, selector);
    if (stack == nullptr) {
        Build(manager, selector);
        stack = Find(manager, selector);
    }
    return stack != nullptr ? &stack->top : nullptr;
}

uint32_t IOStackManager::CountStacks(uint32_t selector)
{
    Manager* manager = gManager.load(std::memory_order_acquire);
    if (manager == nullptr) return 0;
    uint32_t count = 0;
    for (IOStack* stack = manager->first.load(std::memory_order_acquire); stack != nullptr;
         stack = stack->next.load(std::memory_order_acquire)) {
        if (stack->selector == selector) ++count;
    }
    return count;
}

void IOStackManager::PushLayers(IOLayer* top, uint32_t selector)
{
    if ((selector & kIOLayerArchived) == 0) {
        if (selector & kIOLayerMemory)
            PushLayer(top, kIOMemoryLayer);
        else if (selector & kIOLayerDisk)
            PushLayer(top, kIODiskLayer);
    } else {
        PushLayer(top, kIOArchivedLayer);
    }
    if (selector & kIOLayerPatched) PushLayer(top, kIOPatchedLayer);
    if (selector & kIOLayerChecksum) PushLayer(top, kIOChecksumLayer);
    if (selector & kIOLayerEmpty) PushLayer(top, kIOEmptyLayer);
    if (selector & kIOLayerVerify) {
        PushLayer(top, kIOVerifyLayer);
        PushLayer(top, kIOAlignLayer);
    }
    if (selector & kIOLayerPatchDetect) PushLayer(top, kIOPatchDetectLayer);
    if (selector & kIOLayerLock) PushLayer(top, kIOLockLayer);
}

void IOStackManager::PushLayer(IOLayer* top, const IOLayer& descriptor)
{
    IOLayer* copy = static_cast<IOLayer*>(CORVALDE_ALLOC(sizeof(IOLayer)));
    *copy = *top;
    *top = descriptor;
    top->lower = copy;
    top->bits |= copy->bits;
    FillEmptyEntries(top);
}

void IOStackManager::FillEmptyEntries(IOLayer* top)
{
    for (uint32_t k = 0; k < kIOEntryCount; ++k) {
        if (top->entries[k] != nullptr) continue;
        IOLayer* record = top;
        for (; record->lower != nullptr; record = record->lower) record->entries[k] = record->lower->entries[k];
        record->entries[k] = nullptr;
    }
}

}  // namespace System_Quarry
