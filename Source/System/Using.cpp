// The module registry.
//
// 1. Names map to records through a 64-slot index of hashes with linear
//    probing; the index stores no names, so two names with one hash are
//    one module.
// 2. The tables are fixed and constant-initialised, so any static
//    initialiser may register in any order. A full table stops the process
//    rather than overwrite a record or search for ever.
// 3. RunPendingShutdowns sweeps the index in slot order, repeating until a
//    whole sweep ran nothing; a shutdown releases its dependencies' uses.
#include "Corvalde/Sys/Using.h"

#include "Corvalde/Sys/Debug.h"

namespace Corvalde::Using {
namespace {

// Both the seed and the multiplier of Hash. Changing it moves names to other slots, and with them
// the order in which ready modules shut down.
constexpr uint32_t kFnvPrime = 16777619u;

constinit Registry g_registry;

}  // namespace

// Default shutdown of a new module. It is a function rather than null because null marks a module
// whose shutdown has already run; the sweep must still visit this one to give back its
// dependencies' uses.
void NoShutdown()
{
}

uint32_t Registry::Hash(const char* name)
{
    uint32_t hash = kFnvPrime;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p != nullptr && *p != 0; ++p)
        hash = (hash ^ *p) * kFnvPrime;
    // Zero marks a free index slot, so a name that hashes to 0 is filed under 1; otherwise its
    // slot would look free and the name would be registered again.
    return hash == 0 ? 1 : hash;
}

Module* Registry::FindModule(const char* name)
{
    if (name == nullptr) name = "";
    const uint32_t hash = Hash(name);
    uint32_t slot = hash % kIndexSlots;
    // No entry is removed here, so the first free slot on the probe path proves that the name is
    // new. While kMaxModules stays below kIndexSlots, the walk meets one before it comes full
    // circle.
    for (uint32_t probes = 0; probes < kIndexSlots; ++probes, slot = (slot + 1) % kIndexSlots) {
        if (index_[slot].hash == hash) return &modules_[index_[slot].module];
        if (index_[slot].hash != 0) continue;

        if (moduleCount_ >= kMaxModules) Debug::Halt("Module registry full: more than 32 modules\n");
        uint32_t length = 0;
        while (name[length] != '\0') ++length;
        // nameBytes_ stays within the pool size, so the subtraction cannot wrap; the extra byte is
        // for the terminator.
        if (length + 1 > kNamePoolSize - nameBytes_)
            Debug::Halt("Module registry full: module names exceed 1024 bytes\n");
        char* copy = names_ + nameBytes_;
        for (uint32_t i = 0; i <= length; ++i) copy[i] = name[i];
        nameBytes_ += length + 1;

        Module& module = modules_[moduleCount_];
        module.name = copy;
        module.id = moduleCount_;
        module.useCount = 0;
        module.shutdown = NoShutdown;
        module.dependencyCount = 0;
        module.dependencies = nullptr;
        index_[slot] = {hash, moduleCount_};
        ++indexCount_;
        ++moduleCount_;
        return &module;
    }
    Debug::Halt("Module registry full: the name index has no free slot\n");
}

Module* Registry::Acquire(const char* name)
{
    Module* module = FindModule(name);
    ++module->useCount;
    return module;
}

// The sweep covers the entire registry, so one release may also run the shutdowns of other modules
// that have no uses left.
void Registry::Release(const char* name)
{
    --FindModule(name)->useCount;
    RunPendingShutdowns();
}

Module* Registry::SetShutdown(const char* name, ShutdownFunction function)
{
    Module* module = FindModule(name);
    module->shutdown = function;
    return module;
}

void Registry::AddDependency(const char* dependent, const char* dependency)
{
    Module* first = FindModule(dependent);
    Module* second = FindModule(dependency);
    DependencyNode** tail = &first->dependencies;
    for (DependencyNode* node = first->dependencies; node != nullptr; node = node->next) {
        // A repeated pair returns before the use count is raised, because the sweep gives back one
        // use per node.
        if (node->module == second->id) return;
        tail = &node->next;
    }
    if (nodeCount_ >= kMaxDependencyNodes) Debug::Halt("Module registry full: more than 64 dependencies\n");
    DependencyNode* node = &nodes_[nodeCount_++];
    node->module = second->id;
    node->next = nullptr;
    *tail = node;
    ++first->dependencyCount;
    ++second->useCount;
}

void Registry::RunPendingShutdowns()
{
    bool ranSomething;
    do {
        ranSomething = false;
        for (const Slot& slot : index_) {
            if (slot.hash == 0) continue;
            Module& module = modules_[slot.module];
            if (module.shutdown == nullptr || module.useCount > 0) continue;
            const ShutdownFunction shutdown = module.shutdown;
            // Cleared before the call, so the function runs once even if it releases a module
            // itself and so starts a nested sweep.
            module.shutdown = nullptr;
            if (observer_ != nullptr) observer_(module);
            shutdown();
            // Uses are given back after the function returns, so it can still rely on its
            // dependencies. If A depends on B and B's slot comes first, sweep one skips B and ends
            // A, sweep two ends B, and sweep three finds nothing.
            for (DependencyNode* node = module.dependencies; node != nullptr; node = node->next)
                --modules_[node->module].useCount;
            module.dependencies = nullptr;
            module.dependencyCount = 0;
            ranSomething = true;
        }
    } while (ranSomething);
}

ShutdownObserver Registry::SetShutdownObserver(ShutdownObserver observer)
{
    const ShutdownObserver previous = observer_;
    observer_ = observer;
    return previous;
}

const Module* Registry::GetModule(uint16_t id) const
{
    return id < moduleCount_ ? &modules_[id] : nullptr;
}

Registry& GetRegistry()
{
    return g_registry;
}

Module* FindModule(const char* name)
{
    return g_registry.FindModule(name);
}

Module* Acquire(const char* name)
{
    return g_registry.Acquire(name);
}

void Release(const char* name)
{
    g_registry.Release(name);
}

Module* SetShutdown(const char* name, ShutdownFunction function)
{
    return g_registry.SetShutdown(name, function);
}

void AddDependency(const char* dependent, const char* dependency)
{
    g_registry.AddDependency(dependent, dependency);
}

void RunPendingShutdowns()
{
    g_registry.RunPendingShutdowns();
}

GlobalUse::GlobalUse(const char* moduleName) : name(moduleName)
{
    Acquire(name);
}

GlobalUse::GlobalUse(const char* moduleName, ShutdownFunction shutdown) : name(moduleName)
{
    Acquire(name);
    SetShutdown(name, shutdown);
}

GlobalUse::~GlobalUse()
{
    Release(name);
}

}  // namespace Corvalde::Using
