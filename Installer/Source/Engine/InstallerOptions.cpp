#include "Engine/InstallerOptions.h"

#include <mutex>

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer {
namespace {

struct OptionStore {
    std::mutex mutex;
    STL::String values[kOptionCount];
};

OptionStore& Store()
{
    static OptionStore store;
    return store;
}

}  // namespace

const char* GetOption(uint32_t index)
{
    if (index >= kOptionCount) return "";
    OptionStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.values[index].c_str();
}

void SetOption(uint32_t index, const char* value)
{
    if (index >= kOptionCount) return;
    OptionStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.values[index] = value != nullptr ? value : "";
}

void ClearOptions()
{
    OptionStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    for (STL::String& value : store.values) value.clear();
}

}  // namespace Corvalde::Installer
