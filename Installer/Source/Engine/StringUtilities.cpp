/*
 * Text helpers for paths, tokens, escaping and display, plus a small random generator whose single
 * state is shared by its callers. Helpers that take a non-const string change it in place and also
 * return a copy of the result; the others leave their input as it is. Characters are handled as
 * single bytes, without regard to the locale.
 */
#include "Engine/StringUtilities.h"

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Time.h"
#include "Engine/MessageFormat.h"

namespace Corvalde::Installer {

namespace {

STL::String Replaced(const STL::String& text, char from, char to)
{
    STL::String copy(text);
    for (char& c : copy) {
        if (c == from) c = to;
    }
    return copy;
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Seeded from the clock at start-up, so runs differ unless SetRandomSeed fixes the sequence.
uint32_t gRandomSeed = Time::GetMilliseconds();

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

STL::String ToPosixPath(const STL::String& text)
{
    return Replaced(text, '\\', '/');
}

STL::String ToInstallerPath(const STL::String& text)
{
    return Replaced(text, '/', '\\');
}

STL::String StripTrailingSeparators(STL::String& text)
{
    // Both kinds of separator are stripped, and a text made only of them, such as "/", becomes
    // empty.
    std::size_t end = text.size();
    while (end > 0 && IsSeparator(text[end - 1])) --end;
    text.resize(end);
    return text;
}

STL::String StripTrailingChar(STL::String& text, char character)
{
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == character) --end;
    text.resize(end);
    return text;
}

STL::String AppendCharIfMissing(const STL::String& text, char character)
{
    STL::String copy(text);
    // An empty text gets the character too: "" with '/' becomes "/".
    if (copy.empty() || copy.back() != character) copy += character;
    return copy;
}

STL::String RemoveCharacter(STL::String& text, char character)
{
    std::size_t kept = 0;
    for (const char c : text) {
        // kept never runs ahead of the character being read, so compacting in place overwrites
        // nothing unread. Removing '-' from "a-b-c" leaves "abc".
        if (c != character) text[kept++] = c;
    }
    text.resize(kept);
    return text;
}

STL::String ToUpper(STL::String& text)
{
    for (char& c : text) {
        // Only ASCII letters change, which keeps the bytes of multi-byte UTF-8 characters intact.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

STL::String EscapeXML(STL::String& text)
{
    STL::String escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Apostrophes pass unchanged, so an attribute value built from this text needs double
        // quotes around it. Calling the function again would escape the ampersands of the first
        // pass.
        switch (c) {
        case '"': escaped += "&quot;"; break;
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c; break;
        }
    }
    text.swap(escaped);
    return text;
}

STL::String GetToken(const char* text, char separator, uint32_t index)
{
    if (text == nullptr) return STL::String();
    const char* field = text;
    // Fields count from 0 and empty ones count too: in "a,,c" index 1 is empty and index 2 is "c".
    // An index past the last field also gives an empty string.
    for (uint32_t i = 0; i < index; ++i) {
        const char* next = std::strchr(field, separator);
        // For a zero separator strchr finds the terminator, and stepping beyond it would leave the
        // text; so a zero separator has just field 0, the whole text.
        if (next == nullptr || separator == '\0') return STL::String();
        field = next + 1;
    }
    const char* end = separator != '\0' ? std::strchr(field, separator) : nullptr;
    return end != nullptr ? STL::String(field, static_cast<std::size_t>(end - field)) : STL::String(field);
}

uint32_t SplitString(const STL::String& text, char separator, StringList& list)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == STL::String::npos) end = text.size();
        // Empty fields are dropped, unlike in GetToken: "a,,b" adds two entries. The list is not
        // cleared first, so the returned count includes entries it already held.
        if (end > start) list.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return static_cast<uint32_t>(list.size());
}

STL::String ReplaceAll(const STL::String& text, const STL::String& search, const STL::String& replacement)
{
    // An empty search text would match at every position without moving start, and the loop would
    // not end.
    if (search.empty()) return text;
    STL::String result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(search, start);
        if (found == STL::String::npos) break;
        result.append(text, start, found - start);
        result += replacement;
        // The search resumes behind the match in the source, so replacements are not searched
        // again: "aaa" with "aa" replaced by "a" gives "aa".
        start = found + search.size();
    }
    result.append(text, start, STL::String::npos);
    return result;
}

STL::String GetDiskNameForPath(const STL::String& path)
{
    // Converted first, so the disk name comes back with forward slashes whichever kind the path
    // used.
    const STL::String posix = ToPosixPath(path);
    const uint32_t root = File::GetRootLength(posix.c_str());
    if (root == 0) return STL::String("<unknown>");
    // A volume folder that ends the path is measured with its slash.
    if (root > posix.size()) return posix + "/";
    return posix.substr(0, root);
}

STL::String EscapeURL(STL::String& text)
{
    STL::String escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a negative char would index outside the digit table below.
        const auto byte = static_cast<uint8_t>(c);
        // A space becomes "%20", while '/', '?' and '&' pass, which suits a whole URL rather than
        // a single query value. An existing "%20" turns into "%2520", so the text must not be
        // escaped already.
        if (byte < 0x21 || byte > 0x7F || std::strchr("%<>{}\"", c) != nullptr) {
            escaped += '%';
            escaped += kHexDigits[byte >> 4];
            escaped += kHexDigits[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    text.swap(escaped);
    return text;
}

STL::String HexEncode(const STL::String& bytes)
{
    STL::String hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        // The high half comes first: byte 0xA7 gives "a7". Zero bytes are encoded too, since the
        // loop goes by the string's length.
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0x0F];
    }
    return hex;
}

STL::String GetPrettyName(const char* name)
{
    // The name comes from patch data: joined, never used as a format, so a
    // "%" in it fails the format check and shows as written.
    STL::String key("{Pretty_");
    key += name != nullptr ? name : "";
    key += '}';
    return MessageFormat::FormatLocalized(key.c_str(), nullptr, 0, false);
}

STL::String FormatSizeText(uint64_t bytes, bool dashForZero)
{
    if (dashForZero && bytes == 0) return STL::String("--");
    // Units are decimal: 2,500,000 bytes show as 2.5 MB and 1,500,000,000 as 1.5 GB.
    if (bytes < 1000000000ull) return FormatLocalizedMessage("{%.1fMB}", static_cast<double>(bytes) * 1e-6);
    return FormatLocalizedMessage("{%.1fGB}", static_cast<double>(bytes) * 1e-9);
}

STL::String GetDirectoryPart(const char* path)
{
    if (path == nullptr) return STL::String();
    std::size_t end = std::strlen(path);
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    // The last separator stays, so a file name can be appended directly: "a/b/c.txt" gives "a\b\",
    // and a bare file name gives an empty string.
    return ToInstallerPath(STL::String(path, end));
}

uint32_t RandomNumber()
{
    const uint32_t first = gRandomSeed * 1103515245u + 12345u;
    const uint32_t second = first * 1103515245u + 12345u;
    gRandomSeed = second;
    // The low bits of such a generator repeat after short periods, so the high halves of two steps
    // are joined. Seed 0 steps to 0x3039 and 0xD3DC167E, which gives 0xD3DC.
    return (first & 0xFFFF0000u) | (second >> 16);
}

void SetRandomSeed(uint32_t seed)
{
    gRandomSeed = seed;
}

uint32_t GetRandomSeed()
{
    // This is the current state, not the initial seed; passing it to SetRandomSeed later replays
    // the numbers that follow from here.
    return gRandomSeed;
}

void OnApplicationActivate(int32_t) {}

void OnApplicationDeactivate() {}

// True when any '/'- or '\'-separated component of text is exactly "..".
bool HasParentComponent(const char* text)
{
    // text must not be null, as it is read at once.
    const char* start = text;
    for (const char* at = text;; ++at) {
        // The terminator ends a component like a separator does, so the last one is tested before
        // the loop returns: "a/.." is true, "a/..b" is false.
        if (*at == '\0' || IsSeparator(*at)) {
            if (at - start == 2 && start[0] == '.' && start[1] == '.') return true;
            if (*at == '\0') return false;
            start = at + 1;
        }
    }
}

// True when no '/'- or '\'-separated component of text is more than "."
// or empty ("", "/", "./." all name the folder they are joined to).
bool NamesNoSubFolder(const char* text)
{
    const char* start = text;
    for (const char* at = text;; ++at) {
        if (*at == '\0' || IsSeparator(*at)) {
            const std::ptrdiff_t length = at - start;
            // A component of two or more characters counts as a sub-folder here, and that includes
            // "..".
            if (length > 1 || (length == 1 && start[0] != '.')) return false;
            if (*at == '\0') return true;
            start = at + 1;
        }
    }
}

}  // namespace Corvalde::Installer
