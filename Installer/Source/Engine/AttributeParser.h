// Name tables for elements and attributes: a name maps to a handler of the
// object's class (or to any other value, such as a slot number).
//
// Each table is a function-local static built on first use and shared by
// every object of the class. Lookups compare names exactly; the first of two
// equal names wins; several names may share one handler.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/String.h"
#include "Engine/InstallerResult.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {

// The text of an unknown name, as AttributeParser::Parse reports it.
inline InstallerResult UnrecognizedAttribute(const char* name)
{
    return InstallerResult{kResultError,
                           FormatUIString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name)};
}

template <class Handler>
struct AttributeEntry {
    const char* name;  // "" or null ends the list
    Handler handler;
};

// Object is the class whose members the handlers are; Handler defaults to an
// attribute handler taking the value text.
template <class Object, class Handler = InstallerResult (Object::*)(const char* value)>
class AttributeParser {
public:
    static constexpr std::size_t kMaxEntries = 1024;

    // entries ends with an empty or null name; the names must outlive the table.
    explicit AttributeParser(const AttributeEntry<Handler>* entries)
    {
        handlers_.reserve(kMaxEntries);
        for (const AttributeEntry<Handler>* entry = entries; entry->name != nullptr && entry->name[0] != '\0';
             ++entry) {
            assert(handlers_.size() < kMaxEntries);
            if (handlers_.size() >= kMaxEntries) break;
            if (index_.find(entry->name) != index_.end()) continue;
            index_.emplace(entry->name, static_cast<uint32_t>(handlers_.size()));
            handlers_.push_back(entry->handler);
        }
        handlers_.shrink_to_fit();
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    // Null when the name is not in the table.
    const Handler* Find(const char* name) const
    {
        const auto found = index_.find(name);
        return found == index_.end() ? nullptr : &handlers_[found->second];
    }

    std::size_t Size() const { return handlers_.size(); }

    // Calls the handler of each (name, value) pair in order and folds the
    // results; an unknown name is an error and parsing goes on.
    InstallerResult Parse(Object& object, const char** attributes) const
    {
        InstallerResult result;
        if (attributes == nullptr) return result;
        for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
            const Handler* handler = Find(pair[0]);
            if (handler == nullptr) {
                FoldResult(result, UnrecognizedAttribute(pair[0]));
                continue;
            }
            FoldResult(result, (object.**handler)(pair[1] != nullptr ? pair[1] : ""));
        }
        return result;
    }

private:
    struct NameHash {
        std::size_t operator()(const char* name) const noexcept { return String::HashFNV1a(name); }
    };
    struct NameEqual {
        bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
    };

    std::unordered_map<const char*, uint32_t, NameHash, NameEqual,
                       Memory::AllocSTL<std::pair<const char* const, uint32_t>>>
        index_;
    std::vector<Handler, Memory::AllocSTL<Handler>> handlers_;
};

}  // namespace Corvalde::Installer
