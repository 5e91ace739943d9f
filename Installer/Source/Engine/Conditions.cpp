/*
 * Keeps the registry of condition names and fills in those that describe the machine. A name
 * counts as true while it is in the persistent set or the run set; switching it off in one set
 * leaves the other alone. ClearRunConditions empties just the run set, so the built-in names,
 * which go into the persistent set, survive it.
 */
#include "Engine/Conditions.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "Corvalde/Sys/System.h"
#include "Engine/EngineHooks.h"
#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {

namespace {

// atoi's reading: a leading number, 0 for none; a negative text wraps to a
// very large unsigned threshold.
uint32_t LeadingNumber(const STL::String& text)
{
    return static_cast<uint32_t>(std::atoi(text.c_str()));
}

// Built before main so the mutex is ready for every thread.
[[maybe_unused]] Conditions& g_conditions = GetConditions();

}  // namespace

Conditions::Conditions() { Using::AddDependency(kModuleName, "Corvalde::Memory"); }

Conditions& GetConditions()
{
    static Conditions conditions;
    return conditions;
}

bool Conditions::IsConditionTrue(const char* name)
{
    if (name == nullptr) return false;
    std::lock_guard<Thread::Mutex> lock(mutex_);
    return persistent_.find(name) != persistent_.end() || run_.find(name) != run_.end();
}

void Conditions::SetCondition(const char* name, bool on)
{
    if (name == nullptr) return;
    std::lock_guard<Thread::Mutex> lock(mutex_);
    if (on)
        persistent_.emplace(name);
    else
        persistent_.erase(STL::String(name));
}

void Conditions::SetRunCondition(const char* name, bool on)
{
    if (name == nullptr) return;
    std::lock_guard<Thread::Mutex> lock(mutex_);
    if (on)
        run_.emplace(name);
    else
        run_.erase(STL::String(name));
}

void Conditions::ClearRunConditions()
{
    std::lock_guard<Thread::Mutex> lock(mutex_);
    run_.clear();
}

void Conditions::AddBuiltInConditions()
{
    AddBuiltInConditions(System::GetPhysicalMemory(), System::GetProcessorFrequency());
}

void Conditions::AddBuiltInConditions(uint64_t physicalMemory, uint64_t processorFrequency)
{
    // Held across all the built-in names, so no other thread sees them half filled in.
    // SetCondition locks mutex_ again, which works only because it is recursive.
    std::lock_guard<Thread::Mutex> lock(mutex_);
    SetCondition("MacOS", true);
    if (IsUserAdmin()) SetCondition("IsAdmin", true);

    InstallerProductData& product = Global::InstallerProductData();
    uint32_t ramThreshold = LeadingNumber(product.Expand("{MacOS_SuggestedRAM}"));
    // A platform figure that reads as 0 falls back to the general one; if that is 0 too, any
    // amount of memory is enough.
    if (ramThreshold == 0) ramThreshold = LeadingNumber(product.Expand("{SuggestedRAM}"));
    // Whole mebibytes, rounded down: 8589934592 bytes give 8192, which meets a threshold of 8192
    // but not 8193.
    const uint64_t megabytes = physicalMemory >> 20;
    // An unreadable size (0) would refuse every threshold: count it as enough.
    if (physicalMemory == 0 || megabytes > UINT32_MAX || static_cast<uint32_t>(megabytes) >= ramThreshold)
        SetCondition("EnoughRAM", true);

    const uint32_t cpuThreshold = LeadingNumber(product.Expand("{Intel_SuggestedMHz}"));
    // Allows 20 MHz of tolerance: 2980000000 Hz becomes 3000 and meets a threshold of 3000, while
    // 2979000000 Hz becomes 2999 and does not.
    const uint64_t speed = (processorFrequency + 20000000u) / 1000000u;
    // Likewise an unreadable clock.
    const bool below = speed <= UINT32_MAX && static_cast<uint32_t>(speed) < cpuThreshold;
    if (processorFrequency == 0 || !below) SetCondition("EnoughCPU", true);

    PatchList::EmptyHook();
}

std::vector<STL::String> Conditions::GetAllConditions()
{
    std::vector<STL::String> names;
    {
        std::lock_guard<Thread::Mutex> lock(mutex_);
        names.assign(persistent_.begin(), persistent_.end());
        // A name may be in both sets; it is listed once.
        for (const STL::String& name : run_)
            if (persistent_.find(name) == persistent_.end()) names.push_back(name);
    }
    // The hash sets have no dependable order. Sorting works on the copies, so it needs no lock.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Corvalde::Installer
