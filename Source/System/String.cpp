// Core C-string operations.
//
// Case folding is ASCII only and never consults the locale: a later part of
// the program may set one, and file names must compare the same regardless.
#include "Corvalde/Sys/String.h"

#include <cstring>

namespace Corvalde::String {
namespace {

// Bytes above 0x7F pass unchanged, so accented letters differ by case.
inline unsigned char Fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// strncasecmp in the C locale.
int FoldCompareN(const char* a, const char* b, std::size_t n)
{
    for (; n != 0; --n, ++a, ++b) {
        const int x = Fold(static_cast<unsigned char>(*a));
        const int y = Fold(static_cast<unsigned char>(*b));
        // Equal and zero means that both texts end here, so nothing is read past a terminator.
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

// The largest count serves as no limit; the terminator ends the loop.
inline int FoldCompare(const char* a, const char* b)
{
    return FoldCompareN(a, b, static_cast<std::size_t>(-1));
}

// The shared null rule of the Compare family; 2 means "both present".
inline int NullOrder(const char* a, const char* b)
{
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return 2;
}

inline bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

using Matcher = int (*)(const char*, const char*, std::size_t);

int CaseCompareN(const char* a, const char* b, std::size_t n)
{
    return std::strncmp(a, b, n);
}

// Candidate starts run from text to text + min(length, n) - patternLength.
const char* FindIn(const char* text, const char* pattern, std::size_t n, Matcher match, bool last)
{
    if (text == nullptr || pattern == nullptr) return nullptr;
    // Reads at most n characters, so text needs no terminator within that range. A match must lie
    // wholly inside it: "lo" is not found in "hello" when n is 4.
    const std::size_t span = strnlen(text, n);
    const std::size_t plen = std::strlen(pattern);
    // Also keeps the subtraction below from wrapping around. For "bc" in "abcabc" the last start
    // is 4; searching forwards gives 1, backwards 4. An empty pattern matches at the first start
    // tried.
    if (plen > span) return nullptr;
    const std::size_t lastStart = span - plen;
    if (last) {
        // Testing before the decrement lets the unsigned index reach 0 and stop there.
        for (std::size_t i = lastStart + 1; i-- > 0;)
            if (match(text + i, pattern, plen) == 0) return text + i;
    } else {
        for (std::size_t i = 0; i <= lastStart; ++i)
            if (match(text + i, pattern, plen) == 0) return text + i;
    }
    return nullptr;
}

// size must not be 0, as the terminator is always written; the callers check this. convert runs
// once per character, from left to right, which CopyPathMatchSeparator relies on.
template <class Convert>
void CopyConverted(const char* source, char* destination, std::size_t size, Convert convert)
{
    std::size_t i = 0;
    if (source != nullptr)
        for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = convert(source[i]);
    destination[i] = '\0';
}

}  // namespace

std::size_t Length(const char* text)
{
    return text == nullptr ? 0 : std::strlen(text);
}

// Returns the characters written, not the length of source: "hello" into 4 bytes gives "hel" and
// 3. A null source yields an empty text.
std::size_t Copy(char* destination, const char* source, std::size_t size)
{
    if (destination == nullptr || size == 0) return 0;
    std::size_t i = 0;
    if (source != nullptr)
        for (; i + 1 < size && source[i] != '\0'; ++i) destination[i] = source[i];
    destination[i] = '\0';
    return i;
}

// size is that of the whole buffer, not the room left: adding "cdef" to "ab" in 5 bytes gives
// "abcd" and 4.
std::size_t Append(char* destination, const char* source, std::size_t size)
{
    if (destination == nullptr || size == 0) return 0;
    const std::size_t start = strnlen(destination, size);
    // No terminator within size: the buffer is left as it is, and the result size tells this from
    // a normal append, which returns less.
    if (start == size) return size;
    if (source == nullptr) return start;
    std::size_t i = start;
    for (; i + 1 < size && *source != '\0'; ++i) destination[i] = *source++;
    destination[i] = '\0';
    return i;
}

// The caller owns the copy and releases it with Memory::Free. Allocate stops the program instead
// of returning null, so a null result means only that text was null.
char* Duplicate(const char* text, const char* file, int32_t line)
{
    if (text == nullptr) return nullptr;
    const std::size_t bytes = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(Memory::Allocate(bytes, 0, file, line, "String::Duplicate"));
    std::memcpy(copy, text, bytes);
    return copy;
}

char* NewCopy(const char* text)
{
    return Duplicate(text, __FILE__, 128);
}

// Null sorts before any text, even an empty one, and two nulls are equal. The Equal family differs
// here: it returns false when either side is null, also when both are.
int Compare(const char* first, const char* second)
{
    const int order = NullOrder(first, second);
    return order != 2 ? order : std::strcmp(first, second);
}

// The null rule comes before the count, so with n 0 a null and a text still differ, while two
// texts are equal.
int CompareN(const char* first, const char* second, std::size_t n)
{
    const int order = NullOrder(first, second);
    return order != 2 ? order : std::strncmp(first, second, n);
}

int CompareNoCase(const char* first, const char* second)
{
    const int order = NullOrder(first, second);
    return order != 2 ? order : FoldCompare(first, second);
}

int CompareNoCaseN(const char* first, const char* second, std::size_t n)
{
    const int order = NullOrder(first, second);
    return order != 2 ? order : FoldCompareN(first, second, n);
}

bool Equal(const char* first, const char* second)
{
    return first != nullptr && second != nullptr && std::strcmp(first, second) == 0;
}

bool EqualN(const char* first, const char* second, std::size_t n)
{
    return first != nullptr && second != nullptr && std::strncmp(first, second, n) == 0;
}

bool EqualNoCase(const char* first, const char* second)
{
    return first != nullptr && second != nullptr && FoldCompare(first, second) == 0;
}

bool EqualNoCaseN(const char* first, const char* second, std::size_t n)
{
    return first != nullptr && second != nullptr && FoldCompareN(first, second, n) == 0;
}

// A strict order fit for sorting: null comes first, and nothing is less than itself, null
// included.
bool LessNoCase(const char* first, const char* second)
{
    if (first == second) return false;
    if (first == nullptr) return true;
    if (second == nullptr) return false;
    return FoldCompare(first, second) < 0;
}

// Hashes unsigned bytes, so the result does not depend on whether char is signed. The product
// wraps at 32 bits. Null and empty text both give the starting value, and case matters.
uint32_t HashFNV1a(const char* text)
{
    uint32_t hash = 0x811C9DC5u;
    if (text != nullptr)
        for (auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) hash = (hash ^ *p) * 0x01000193u;
    return hash;
}

// Has no null check, so text must be present unless n is 0; FindChar checks first. The loop ends
// at the terminator before comparing it.
const char* ScanChar(const char* text, char character, std::size_t n)
{
    for (; n != 0 && *text != '\0'; --n, ++text)
        if (*text == character) return text;
    return nullptr;
}

// Runs to the end and remembers the latest hit, which spares a separate length pass.
const char* ScanLastChar(const char* text, char character, std::size_t n)
{
    const char* found = nullptr;
    for (; n != 0 && *text != '\0'; --n, ++text)
        if (*text == character) found = text;
    return found;
}

// Searching for the terminator gives null, unlike strchr, which would return the end of the text.
const char* FindChar(const char* text, char character, std::size_t n)
{
    if (text == nullptr || character == '\0') return nullptr;
    return ScanChar(text, character, n);
}

// The cast only takes back the const added for the call, since text came in writable. The other
// char* overloads work the same way.
char* FindChar(char* text, char character, std::size_t n)
{
    return const_cast<char*>(FindChar(static_cast<const char*>(text), character, n));
}

const char* FindCharConst(const char* text, char character, std::size_t n)
{
    return FindChar(text, character, n);
}

const char* FindLastChar(const char* text, char character, std::size_t n)
{
    if (text == nullptr || character == '\0') return nullptr;
    return ScanLastChar(text, character, n);
}

char* FindLastChar(char* text, char character, std::size_t n)
{
    return const_cast<char*>(FindLastChar(static_cast<const char*>(text), character, n));
}

const char* FindFirstSeparator(const char* text, std::size_t n)
{
    if (text == nullptr) return nullptr;
    for (; n != 0 && *text != '\0'; --n, ++text)
        if (IsSeparator(*text)) return text;
    return nullptr;
}

char* FindFirstSeparator(char* text, std::size_t n)
{
    return const_cast<char*>(FindFirstSeparator(static_cast<const char*>(text), n));
}

// The character argument is ignored: both slashes count whatever is passed, so "a/b\c" gives the
// backslash.
const char* FindLastSeparator(const char* text, char, std::size_t n)
{
    if (text == nullptr) return nullptr;
    const char* found = nullptr;
    for (; n != 0 && *text != '\0'; --n, ++text)
        if (IsSeparator(*text)) found = text;
    return found;
}

char* FindLastSeparator(char* text, char separator, std::size_t n)
{
    return const_cast<char*>(FindLastSeparator(static_cast<const char*>(text), separator, n));
}

const char* Find(const char* text, const char* pattern, std::size_t n)
{
    return FindIn(text, pattern, n, CaseCompareN, false);
}

char* Find(char* text, const char* pattern, std::size_t n)
{
    return const_cast<char*>(Find(static_cast<const char*>(text), pattern, n));
}

const char* FindLast(const char* text, const char* pattern, std::size_t n)
{
    return FindIn(text, pattern, n, CaseCompareN, true);
}

char* FindLast(char* text, const char* pattern, std::size_t n)
{
    return const_cast<char*>(FindLast(static_cast<const char*>(text), pattern, n));
}

const char* FindNoCase(const char* text, const char* pattern, std::size_t n)
{
    return FindIn(text, pattern, n, FoldCompareN, false);
}

char* FindNoCase(char* text, const char* pattern, std::size_t n)
{
    return const_cast<char*>(FindNoCase(static_cast<const char*>(text), pattern, n));
}

const char* SearchNoCase(const char* text, const char* pattern, std::size_t n)
{
    return FindNoCase(text, pattern, n);
}

char* SearchNoCase(char* text, const char* pattern, std::size_t n)
{
    return FindNoCase(text, pattern, n);
}

// Each character is read before its own place is written, so source and destination may be the
// same buffer. With no room, destination is returned untouched.
char* CopyPath(const char* source, char* destination, std::size_t size)
{
    if (destination == nullptr || size == 0) return destination;
    CopyConverted(source, destination, size, [](char c) { return c == '\\' ? '/' : c; });
    return destination;
}

char* CopyPathPosix(const char* source, char* destination, std::size_t size)
{
    return CopyPath(source, destination, size);
}

char* CopyPathWindows(const char* source, char* destination, std::size_t size)
{
    if (destination == nullptr || size == 0) return destination;
    CopyConverted(source, destination, size, [](char c) { return c == '/' ? '\\' : c; });
    return destination;
}

// The first separator found sets the style for the rest: "a\b/c" becomes "a\b\c". With no room
// this returns null, where CopyPath returns destination.
char* CopyPathMatchSeparator(const char* source, char* destination, std::size_t size)
{
    if (destination == nullptr || size == 0) return nullptr;
    char separator = '\0';
    // The choice is captured by reference so that it lasts from one character to the next.
    CopyConverted(source, destination, size, [&separator](char c) {
        if (!IsSeparator(c)) return c;
        if (separator == '\0') separator = c;
        return separator;
    });
    return destination;
}

}  // namespace Corvalde::String
