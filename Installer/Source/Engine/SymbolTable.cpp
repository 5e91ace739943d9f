/*
 * Keeps two maps of text symbols and replaces names in braces by their values. Lookups, expansion
 * and writing use the live map; the defined map is what Reset restores it from. ReadTable fills
 * both through Define and refuses keys already live. Both Expand forms meet in ExpandBytes, which
 * asks the virtual MissingValue for unknown names.
 */
#include "Engine/SymbolTable.h"

#include <cstring>

#include "Corvalde/Sys/Using.h"
#include "Engine/LineReader.h"
#include "Engine/LineWriter.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {
constexpr const char* kModuleName = "SymbolTable";
}  // namespace

std::size_t SymbolTable::KeyHash::operator()(std::string_view key) const noexcept
{
    // FNV-1a over the key's bytes: the core string hash, for keys that may
    // be looked up without a NUL after them.
    uint32_t hash = 2166136261u;
    for (const char c : key) {
        // Without the cast a signed char above 0x7F would be sign-extended and disturb the upper
        // bits: byte 0xE9 must mix in as 0xE9, not as 0xFFFFFFE9.
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

SymbolTable::SymbolTable()
{
    Using::Acquire(kModuleName);
    Using::AddDependency(kModuleName, "Corvalde::Memory");
}

SymbolTable::~SymbolTable()
{
    // Members are destroyed only after this body ends, so the entries are dropped here to go
    // before Release.
    live_.clear();
    defined_.clear();
    Using::Release(kModuleName);
}

STL::String SymbolTable::MissingValue(std::string_view name) const
{
    STL::String value;
    value.reserve(name.size() + 2);
    value += '{';
    value.append(name.data(), name.size());
    value += '}';
    return value;
}

bool SymbolTable::Contains(const char* key) const
{
    return key != nullptr && live_.find(std::string_view(key)) != live_.end();
}

void SymbolTable::Define(const char* key, const char* value)
{
    if (key == nullptr) return;
    // A null value is stored as an empty one, so the name still counts as known and expands to
    // nothing.
    const char* text = value != nullptr ? value : "";
    defined_.insert_or_assign(STL::String(key), STL::String(text));
    live_.insert_or_assign(STL::String(key), STL::String(text));
}

void SymbolTable::Set(const char* key, const char* value)
{
    if (key == nullptr) return;
    live_.insert_or_assign(STL::String(key), STL::String(value != nullptr ? value : ""));
}

void SymbolTable::Reset()
{
    // With A defined as 1 and then Set to 2, this brings back 1; a name that only Set has stored
    // disappears.
    live_ = defined_;
}

void SymbolTable::Clear()
{
    live_.clear();
    defined_.clear();
}

STL::String SymbolTable::Expand(const char* text) const
{
    if (text == nullptr) return STL::String();
    return ExpandBytes(text, std::strlen(text));
}

STL::String SymbolTable::Expand(const STL::String& text) const
{
    return ExpandBytes(text.data(), text.size());
}

STL::String SymbolTable::ExpandBytes(const char* text, std::size_t length) const
{
    // Resuming after the "}" in the template is resuming after the inserted
    // value in the result; building the result once keeps this linear.
    const std::size_t scanEnd = std::strlen(text) < length ? std::strlen(text) : length;
    STL::String result;
    result.reserve(length);
    std::size_t copied = 0;
    std::size_t scan = 0;
    while (scan < scanEnd) {
        const void* open = std::memchr(text + scan, '{', scanEnd - scan);
        if (open == nullptr) break;
        const std::size_t openAt = static_cast<std::size_t>(static_cast<const char*>(open) - text);
        const void* close = std::memchr(text + openAt + 1, '}', scanEnd - openAt - 1);
        // An unclosed brace ends the scan; the append after the loop copies it as written.
        if (close == nullptr) break;
        const std::size_t closeAt = static_cast<std::size_t>(static_cast<const char*>(close) - text);
        // For "a{X}b" openAt is 1 and closeAt is 3, so the name is "X"; "a" goes out before the
        // value, and copied moves to 4, which leaves "b" for the last append.
        const std::string_view name(text + openAt + 1, closeAt - openAt - 1);
        result.append(text + copied, openAt - copied);
        const auto found = live_.find(name);
        if (found != live_.end()) {
            result.append(found->second);
        } else {
            result.append(MissingValue(name));
        }
        copied = closeAt + 1;
        scan = copied;
    }
    result.append(text + copied, length - copied);
    return result;
}

InstallerResult SymbolTable::ReadTable(LineReader& reader)
{
    InstallerResult result = MakeSuccessResult();
    while (!reader.AtEnd()) {
        reader.SkipBlanks();
        const STL::String key = reader.ReadToken();
        // The rest of the line is read before the key is judged, so skipping a "#" line also
        // consumes its text.
        const STL::String value = reader.ReadLine();
        if (key.empty() || key[0] == '#') continue;
        // The live map is tested, so a name stored only by Set blocks the line too.
        if (Contains(key.c_str())) {
            FoldResult(result,
                       InstallerResult{kResultWarning,
                                       FormatUIString("A symbol table contains multiple entries with the key "
                                                      "\"%1$s\". (SymbolTable::ReadTable)",
                                                      key)});
            continue;
        }
        Define(key.c_str(), value.c_str());
    }
    return result;
}

STL::String SymbolTable::FormatTableLine(const char* key, const char* value)
{
    STL::String escapedKey(key != nullptr ? key : "");
    STL::String escapedValue(value != nullptr ? value : "");
    EscapeXML(escapedKey);
    EscapeXML(escapedValue);
    STL::String line;
    line.reserve(escapedKey.size() + escapedValue.size() + 50);
    line += escapedKey;
    // The escaped key is measured: 10 characters get 39 blanks here and one below, so the value
    // starts at offset 50. A key of 49 or more gets only the one below.
    if (escapedKey.size() < 49) line.append(49 - escapedKey.size(), ' ');
    line += ' ';
    line += escapedValue;
    return line;
}

InstallerResult SymbolTable::WriteTable(LineWriter& writer) const
{
    InstallerResult result;
    for (const auto& [key, value] : live_) FoldResult(result, writer.WriteLine(FormatTableLine(key.c_str(), value.c_str())));
    return result;
}

}  // namespace Corvalde::Installer
