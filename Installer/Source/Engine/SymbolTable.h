// A named set of text symbols and the expansion of names in braces.
//
// Expand replaces each "{Name}" in one left-to-right pass: the name runs from
// a "{" to the first "}" after it, a value is inserted unscanned, and a name
// the table lacks becomes MissingValue(name), which each class chooses.
// Tables take no lock: they are filled on the engine thread and only read
// while an installation runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class LineReader;
class LineWriter;

class SymbolTable {
public:
    // Keys compare byte for byte and hash with the core FNV-1a.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };
    using Map = std::unordered_map<STL::String, STL::String, KeyHash, KeyEqual,
                                   Memory::AllocSTL<std::pair<const STL::String, STL::String>>>;

    SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;
    virtual ~SymbolTable();

    // What a name in braces becomes when the live map lacks it: {X}.
    virtual STL::String MissingValue(std::string_view name) const;

    bool Contains(const char* key) const;
    // Into the defined and the live map: survives Reset.
    void Define(const char* key, const char* value);
    // Into the live map only: lasts until the next Reset.
    void Set(const char* key, const char* value);
    // The live map becomes a copy of the defined map.
    void Reset();
    void Clear();

    // The search stops at a NUL; bytes after it are copied unscanned.
    STL::String Expand(const char* text) const;
    STL::String Expand(const STL::String& text) const;

    // Lines of a key token and the rest of the line as its value. Blank and
    // "#" lines are skipped; a key already live keeps its first value and
    // makes the result a warning. Values are not expanded.
    InstallerResult ReadTable(LineReader& reader);

    // One written line: the key padded to 49 characters, a blank and the
    // value, both XML-escaped. No length limit, so it always reads back.
    static STL::String FormatTableLine(const char* key, const char* value);
    // One FormatTableLine per live entry, in the map's order; a failed
    // write does not stop the rest. The worst write result.
    InstallerResult WriteTable(LineWriter& writer) const;

    const Map& GetLiveMap() const { return live_; }
    const Map& GetDefinedMap() const { return defined_; }

private:
    STL::String ExpandBytes(const char* text, std::size_t length) const;

    Map live_;
    Map defined_;
};

}  // namespace Corvalde::Installer
