/*
 * Keeps two process-wide tables keyed by name: one maps an operation class to its start and end
 * factories, the other maps an extra element to the class names for its tags. An extra element
 * leads to a factory in two steps, through FindExtraElement and then a factory lookup by class
 * name. The tables have no lock and last until Reset or exit.
 */
#include "Engine/OperationRegistry.h"

#include <string>
#include <unordered_map>

#include "Corvalde/Sys/String.h"
#include "Engine/FileListParser.h"

namespace Corvalde::Installer {

namespace {

struct ClassEntry {
    StartFactory start;
    EndFactory end;
};

// The flags keep a null class name apart from an empty one, since both are stored as empty text.
struct ExtraEntry {
    std::string startClass;
    std::string endClass;
    bool hasStart;
    bool hasEnd;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(const char* name) const noexcept { return String::HashFNV1a(name); }
    std::size_t operator()(const std::string& name) const noexcept { return String::HashFNV1a(name.c_str()); }
};

struct Tables {
    std::unordered_map<std::string, ClassEntry, NameHash, std::equal_to<>> classes;
    std::unordered_map<std::string, ExtraEntry, NameHash, std::equal_to<>> extras;
};

Tables& GetTables()
{
    static Tables* tables = new Tables;  // kept through exit
    return *tables;
}

}  // namespace

namespace OperationRegistry {

void RegisterClass(const char* className, StartFactory start, EndFactory end)
{
    if (className == nullptr) return;
    // Both factories are overwritten even when empty, so registering a class again with only a
    // start factory drops its earlier end factory.
    ClassEntry& entry = GetTables().classes[className];
    entry.start = std::move(start);
    entry.end = std::move(end);
}

const StartFactory* FindStartFactory(const char* className)
{
    const auto& classes = GetTables().classes;
    const auto found = classes.find(className);
    // The pointer refers into the table: it survives later insertions, but not Reset.
    return found == classes.end() || !found->second.start ? nullptr : &found->second.start;
}

const EndFactory* FindEndFactory(const char* className)
{
    const auto& classes = GetTables().classes;
    const auto found = classes.find(className);
    return found == classes.end() || !found->second.end ? nullptr : &found->second.end;
}

bool RegisterExtraElement(const char* element, const char* startClass, const char* endClass)
{
    if (element == nullptr || element[0] == '\0' || FileListParser::IsScriptElement(element)) return false;
    GetTables().extras[element] = ExtraEntry{startClass ? startClass : "", endClass ? endClass : "",
                                             startClass != nullptr, endClass != nullptr};
    return true;
}

// The outputs are written only on success and point into the stored entry, so Reset or registering
// the element again invalidates them.
bool FindExtraElement(const char* element, const char** startClass, const char** endClass)
{
    const auto& extras = GetTables().extras;
    if (extras.empty()) return false;
    const auto found = extras.find(element);
    if (found == extras.end()) return false;
    *startClass = found->second.hasStart ? found->second.startClass.c_str() : nullptr;
    *endClass = found->second.hasEnd ? found->second.endClass.c_str() : nullptr;
    return true;
}

void Reset()
{
    GetTables().classes.clear();
    GetTables().extras.clear();
}

}  // namespace OperationRegistry

}  // namespace Corvalde::Installer
