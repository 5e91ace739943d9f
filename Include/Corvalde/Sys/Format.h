// printf-style formatting, replace-all and UTF-16 to UTF-8 conversion.
//
// Formats written in our code use the standard length modifiers, which the
// compiler checks. Formats that arrive as data may also spell the 64-bit
// modifier "%I64" ("%I64d", "%I64u", ...), which is read as "%ll". A format
// that holds a %n conversion is refused: the text is empty and the result -1.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Corvalde::String {

// Writes source into destination with every pattern replaced (a bounded
// write, always terminated when size >= 1). Returns destination when the
// pattern occurred at least once, else source (destination then holds a
// copy). Null pattern or replacement count as "". An empty pattern never
// occurs. A null source or destination returns source and writes nothing.
const char* ReplaceAll(const char* source, char* destination, std::size_t size, const char* pattern,
                       const char* replacement);

// vsnprintf after the "%I64" rewrite. Returns the length of the complete
// text, which may exceed size - 1; the destination is always terminated when
// size >= 1. A null format gives "" and 0; a format with %n gives "" and -1.
int VFormat(char* destination, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// As VFormat; a null destination or size 0 gives 0 and writes nothing.
int Format(char* destination, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Formats into a destination of at least 1024 bytes, the size assumed.
template <std::size_t N>
int Sprintf(char (&destination)[N], const char* format, ...) __attribute__((format(printf, 2, 3)));

template <std::size_t N>
int Sprintf(char (&destination)[N], const char* format, ...)
{
    static_assert(N >= 1024, "Sprintf writes up to 1024 bytes");
    va_list args;
    va_start(args, format);
    const int result = VFormat(destination, 1024, format, args);
    va_end(args);
    return result;
}

using TextCallback = int (*)(const char* text);

// Formats into a 4096-byte buffer of its own and returns callback(text).
int FormatToCallback(TextCallback callback, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Converts UTF-16 units to UTF-8 (surrogates that do not form a pair are
// encoded by themselves). length < 0 reads up to the NUL unit. Results:
//   0   the NUL-terminated text was converted and terminated;
//  -1   the input ended at length (the destination is not terminated), or a
//       surrogate pair was cut by length;
//  1-4  the destination is full: the next code point needs that many bytes
//       and nothing of it was written.
// written and read (each may be null) receive the bytes written (a final
// NUL included) and the units consumed.
int ConvertUTF16ToUTF8(char* destination, std::size_t size, const char16_t* source, std::ptrdiff_t length,
                       std::size_t* written = nullptr, std::size_t* read = nullptr);
int ConvertUTF16ToUTF8(char* destination, std::size_t size, const uint16_t* source, std::ptrdiff_t length,
                       std::size_t* written = nullptr, std::size_t* read = nullptr);

}  // namespace Corvalde::String
