// The one formatter of the program and the helpers around it.
//
// 1. VFormat refuses any format with a %n conversion: formats may come from
//    data, and %n would let them write to memory.
// 2. "%I64" is rewritten to "%ll" into a buffer sized to the format, so a
//    long format is never cut (a cut inside a conversion would make
//    vsnprintf read the wrong argument types). A format without "%I64" is
//    used as it stands, not copied.
#include "Corvalde/Sys/Format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Memory.h"

namespace Corvalde::String {
namespace {

// The next '%', or null at the NUL. The C library's strchr scans a block
// at a time, so the check before every formatting call costs little beside
// vsnprintf itself.
inline const char* NextPercent(const char* p)
{
    return std::strchr(p, '%');
}

inline bool StartsI64(const char* p)
{
    return p[0] == 'I' && p[1] == '6' && p[2] == '4';
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool IsFlag(char c)
{
    switch (c) {
    case ' ':
    case '+':
    case '-':
    case '#':
    case '0':
    case '\'':
    case 'I':
        return true;
    default:
        return false;
    }
}

// Skips an argument number "N$" (N not 0) at p, as in "%2$d" or "%*3$d";
// p itself when there is none.
const char* SkipArgumentNumber(const char* p)
{
    const char* q = p;
    bool nonZero = false;
    for (; IsDigit(*q); ++q) nonZero = nonZero || *q != '0';
    return nonZero && *q == '$' ? q + 1 : p;
}

// The conversion character of the conversion whose '%' is at percent, read
// in glibc's order: argument number, flags, width, precision, one length
// modifier. The first character out of that order is the conversion
// character, whatever it is: in "%t6%n" it is '6', and the %n after it is
// a conversion of its own.
const char* ConversionCharacter(const char* percent)
{
    const char* p = SkipArgumentNumber(percent + 1);
    while (IsFlag(*p)) ++p;
    if (*p == '*') {
        p = SkipArgumentNumber(p + 1);
    } else {
        while (IsDigit(*p)) ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            p = SkipArgumentNumber(p + 1);
        } else {
            while (IsDigit(*p)) ++p;
        }
    }
    switch (*p) {
    case 'h':
    case 'l':
        p += p[1] == p[0] ? 2 : 1;
        break;
    case 'L':
    case 'q':
    case 'j':
    case 'z':
    case 'Z':
    case 't':
        ++p;
        break;
    default:
        break;
    }
    return p;
}

// One pass over the format, reading its conversions as the C library does:
// false when it holds a %n conversion; rewrite tells whether "%I64" occurs
// anywhere (as a plain text search would find it).
bool ScanFormat(const char* format, bool& rewrite)
{
    rewrite = false;
    for (const char* p = NextPercent(format); p != nullptr;) {
        if (StartsI64(p + 1)) rewrite = true;
        const char* conversion = ConversionCharacter(p);
        if (*conversion == 'n') return false;
        if (*conversion == '\0') break;
        if (*conversion == '%' && StartsI64(conversion + 1)) rewrite = true;  // "%%I64" holds "%I64" as text
        p = NextPercent(conversion + 1);
    }
    return true;
}

inline void Terminate(char* destination, std::size_t size)
{
    if (size != 0) destination[0] = '\0';
}

template <class Unit>
int Convert(char* destination, std::size_t size, const Unit* source, std::ptrdiff_t length, std::size_t* written,
            std::size_t* read)
{
    if (destination == nullptr) size = 0;
    const bool bounded = length >= 0;
    const std::size_t limit = bounded ? static_cast<std::size_t>(length) : 0;
    std::size_t out = 0;
    std::size_t in = 0;
    int result = -1;
    while (source != nullptr) {
        if (bounded && in >= limit) break;
        uint32_t code = static_cast<uint16_t>(source[in]);
        std::size_t units = 1;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (bounded && in + 1 >= limit) break;
            const uint32_t low = static_cast<uint16_t>(source[in + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                units = 2;
            }
        }
        if (code == 0) {
            if (out >= size) {
                result = 1;
            } else {
                destination[out++] = '\0';
                ++in;
                result = 0;
            }
            break;
        }
        const std::size_t need = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (size - out < need) {
            result = static_cast<int>(need);
            break;
        }
        auto* o = reinterpret_cast<unsigned char*>(destination + out);
        switch (need) {
        case 1:
            o[0] = static_cast<unsigned char>(code);
            break;
        case 2:
            o[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
            o[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        case 3:
            o[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
            o[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        default:
            o[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
            o[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
            o[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
            o[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            break;
        }
        out += need;
        in += units;
    }
    if (written != nullptr) *written = out;
    if (read != nullptr) *read = in;
    return result;
}

}  // namespace

const char* ReplaceAll(const char* source, char* destination, std::size_t size, const char* pattern,
                       const char* replacement)
{
    if (source == nullptr || destination == nullptr) return source;
    if (pattern == nullptr) pattern = "";
    if (replacement == nullptr) replacement = "";
    const std::size_t patternLength = std::strlen(pattern);
    const std::size_t replacementLength = std::strlen(replacement);
    // An empty pattern would match everywhere without advancing.
    const auto next = [&](const char* from) -> const char* {
        return patternLength == 0 ? nullptr : std::strstr(from, pattern);
    };
    if (size == 0) return next(source) != nullptr ? destination : source;

    std::size_t room = size - 1;
    char* out = destination;
    const auto put = [&](const char* text, std::size_t count) {
        const std::size_t n = count < room ? count : room;
        std::memcpy(out, text, n);
        out += n;
        room -= n;
    };
    bool found = false;
    const char* rest = source;
    for (const char* hit = next(rest); hit != nullptr && room != 0; hit = next(rest)) {
        found = true;
        put(rest, static_cast<std::size_t>(hit - rest));
        put(replacement, replacementLength);
        rest = hit + patternLength;
    }
    if (!found && room == 0) found = next(rest) != nullptr;
    put(rest, std::strlen(rest));
    *out = '\0';
    return found ? destination : source;
}

namespace {

inline int Print(char* destination, std::size_t size, const char* format, va_list args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int result = std::vsnprintf(size != 0 ? destination : nullptr, size, format, args);
#pragma GCC diagnostic pop
    if (size != 0) {
        if (result < 0) destination[0] = '\0';
        destination[size - 1] = '\0';
    }
    return result;
}

// Out of line, so that the common path keeps a small stack frame.
__attribute__((noinline)) int PrintRewritten(char* destination, std::size_t size, const char* format, va_list args)
{
    // The rewrite only shortens, so the format's own size always suffices.
    const std::size_t need = std::strlen(format) + 1;
    char local[2048];
    char* heap = nullptr;
    char* buffer = local;
    if (need > sizeof local) buffer = heap = static_cast<char*>(Memory::Allocate(need, 0, __FILE__, __LINE__, nullptr));
    const char* rewritten = ReplaceAll(format, buffer, need, "%I64", "%ll");
    // The rewrite can move where a conversion ends ("%I64.%n" becomes
    // "%ll.%n"), so the format that is used is checked again.
    bool again = false;
    int result = -1;
    if (ScanFormat(rewritten, again))
        result = Print(destination, size, rewritten, args);
    else
        Terminate(destination, size);
    Memory::Free(heap);
    return result;
}

}  // namespace

int VFormat(char* destination, std::size_t size, const char* format, va_list args)
{
    if (destination == nullptr) size = 0;
    if (format == nullptr) {
        Terminate(destination, size);
        return 0;
    }
    bool rewrite = false;
    if (!ScanFormat(format, rewrite)) {
        Terminate(destination, size);
        return -1;
    }
    return rewrite ? PrintRewritten(destination, size, format, args) : Print(destination, size, format, args);
}

int Format(char* destination, std::size_t size, const char* format, ...)
{
    if (destination == nullptr || size == 0) return 0;
    va_list args;
    va_start(args, format);
    const int result = VFormat(destination, size, format, args);
    va_end(args);
    return result;
}

int FormatToCallback(TextCallback callback, const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    VFormat(text, sizeof text, format, args);
    va_end(args);
    return callback != nullptr ? callback(text) : 0;
}

int ConvertUTF16ToUTF8(char* destination, std::size_t size, const char16_t* source, std::ptrdiff_t length,
                       std::size_t* written, std::size_t* read)
{
    return Convert(destination, size, source, length, written, read);
}

int ConvertUTF16ToUTF8(char* destination, std::size_t size, const uint16_t* source, std::ptrdiff_t length,
                       std::size_t* written, std::size_t* read)
{
    return Convert(destination, size, source, length, written, read);
}

}  // namespace Corvalde::String
