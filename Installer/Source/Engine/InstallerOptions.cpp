/*
 * Keeps one text per option index in a process-wide table and turns long option names into
 * indexes. Reading, setting and clearing share one mutex; the name lookup reads constant data and
 * takes no lock. The enum values in the header index both the stored texts and the name table, so
 * a new option needs its name at the matching position.
 */
#include "Engine/InstallerOptions.h"

#include <cstring>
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
    // Built on the first call, so static initialisers elsewhere can use the options whatever their
    // order.
    static OptionStore store;
    return store;
}

// The long option names by index; the indices without a name are unused.
constexpr const char* kOptionNames[kOptionCount] = {
    nullptr,
    "path",
    nullptr,
    nullptr,
    nullptr,
    "conditions",
    "errors",
    "nondestructive",
    "noverify",
    "forceincremental",
    "externalpatchcmd",
    "externallocalizationxml",
    "externalproductdataxml",
    "externalproductvariantxml",
    "locale",
    "weaksignaturecheck",
    "destination",
    "skippostlaunch",
    "nopatchnotes",
    "patchlist",
    "hiddenProcessing",
    "hiddenPort",
    "toolsPatching",
    "tomes",
    "passthroughparams",
    "optout",
    "xml",
};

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

uint32_t FindOptionIndex(const char* name)
{
    if (name == nullptr) return 0;
    // Entries without a name are skipped before strcmp, which must not be given null. Index 0 has
    // no name, so a result of 0 cannot be mistaken for a match.
    for (uint32_t index = 0; index < kOptionCount; ++index)
        if (kOptionNames[index] != nullptr && std::strcmp(kOptionNames[index], name) == 0) return index;
    return 0;
}

void ClearOptions()
{
    OptionStore& store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    for (STL::String& value : store.values) value.clear();
}

}  // namespace Corvalde::Installer
