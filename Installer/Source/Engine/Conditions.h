// The process-wide set of condition names that install scripts test.
//
// Two sets: persistent names live for the whole process, run names for one
// installation run. Names compare exactly and are copied in. Every call
// holds one recursive mutex, so any thread may set and test names.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Using.h"

namespace Corvalde::Installer {

class Conditions {
public:
    Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    bool IsConditionTrue(const char* name);
    void SetCondition(const char* name, bool on);
    void SetRunCondition(const char* name, bool on);
    void ClearRunConditions();

    // "MacOS", "IsAdmin", "EnoughRAM" and "EnoughCPU" from the product
    // data's thresholds and this machine.
    void AddBuiltInConditions();
    // The same with given readings (bytes of memory, clock in Hz); 0 means
    // the value could not be read and counts as enough.
    void AddBuiltInConditions(uint64_t physicalMemory, uint64_t processorFrequency);

    // Both sets, sorted, for listings.
    std::vector<STL::String> GetAllConditions();

    static constexpr const char* kModuleName = "Conditions";

private:
    using NameSet = std::unordered_set<STL::String, STL::StringHash, STL::StringEqual, Memory::AllocSTL<STL::String>>;

    Using::GlobalUse module_{kModuleName};  // one use of the module, which depends on memory
    Thread::Mutex mutex_;
    NameSet persistent_;
    NameSet run_;
};

// The global registry.
Conditions& GetConditions();

}  // namespace Corvalde::Installer
