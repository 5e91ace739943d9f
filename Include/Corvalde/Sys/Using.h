// The module registry: named modules with counted uses, dependencies and an
// ordered shutdown at exit.
//
// A unit declares at static initialisation that it uses a module (a
// GlobalUse object), may give the module a shutdown function and may
// declare that one module depends on another. When the last use of a
// module goes away, its shutdown runs once and releases the uses its
// dependencies held, so a module always shuts down after every module that
// depends on it. All storage is fixed tables, usable before any allocation
// and from any static initialiser; there is no lock (registration and
// release happen on the main thread, before main and at exit).
#pragma once

#include <cstdint>

namespace Corvalde::Using {

using ShutdownFunction = void (*)();

// The empty shutdown every new module starts with.
void NoShutdown();

struct DependencyNode {
    uint16_t module;
    DependencyNode* next;
};

struct Module {
    const char* name;             // in the registry's name pool
    uint16_t id;                  // index in the module table, in order of first mention
    int16_t useCount;
    ShutdownFunction shutdown;    // null once it has run
    int16_t dependencyCount;      // distinct modules this one depends on
    DependencyNode* dependencies;  // in order of declaration
};

// Called before each shutdown function runs.
using ShutdownObserver = void (*)(const Module& module);

class Registry {
public:
    static constexpr uint16_t kMaxModules = 32;
    static constexpr uint32_t kNamePoolSize = 1024;
    static constexpr uint32_t kIndexSlots = 64;
    static constexpr uint32_t kMaxDependencyNodes = 64;

    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The module's record, made (no uses, NoShutdown, no dependencies) when
    // the name is new. Names with equal hashes are one module. A full table
    // stops the process with a message naming it.
    Module* FindModule(const char* name);
    Module* Acquire(const char* name);
    // One use less, then RunPendingShutdowns.
    void Release(const char* name);
    Module* SetShutdown(const char* name, ShutdownFunction function);
    // dependent depends on dependency (once, however often declared).
    void AddDependency(const char* dependent, const char* dependency);
    // Runs every due shutdown (function set, no uses left) until none is due.
    void RunPendingShutdowns();

    ShutdownObserver SetShutdownObserver(ShutdownObserver observer);

    uint16_t GetModuleCount() const { return moduleCount_; }
    // The record of id, or null past the last module.
    const Module* GetModule(uint16_t id) const;

    // FNV-style hash from the FNV prime; never 0.
    static uint32_t Hash(const char* name);

private:
    struct Slot {
        uint32_t hash;
        uint16_t module;
    };

    Module modules_[kMaxModules]{};
    uint16_t moduleCount_ = 0;
    char names_[kNamePoolSize]{};
    uint32_t nameBytes_ = 0;
    Slot index_[kIndexSlots]{};
    uint32_t indexCount_ = 0;
    DependencyNode nodes_[kMaxDependencyNodes]{};
    uint32_t nodeCount_ = 0;
    ShutdownObserver observer_ = nullptr;
};

// The process-wide registry behind the functions below.
Registry& GetRegistry();

Module* FindModule(const char* name);
Module* Acquire(const char* name);
void Release(const char* name);
Module* SetShutdown(const char* name, ShutdownFunction function);
void AddDependency(const char* dependent, const char* dependency);
void RunPendingShutdowns();

// A use of a module held by a global object: the constructor acquires (and
// sets the shutdown when one is given), the destructor releases.
class GlobalUse {
public:
    explicit GlobalUse(const char* moduleName);
    GlobalUse(const char* moduleName, ShutdownFunction shutdown);
    ~GlobalUse();
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;

    const char* name;
};

}  // namespace Corvalde::Using
