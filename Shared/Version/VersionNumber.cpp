/*
 * Holds, parses, prints and compares versions made of four numbers. Text is read by
 * ScanVersionParts, and Parse accepts its output only when four non-negative numbers came back,
 * otherwise giving the shared Invalid value. Equality and ordering both rest on FirstDifference,
 * so they agree on which part decides.
 */
#include "Version/VersionNumber.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "Corvalde/Sys/Debug.h"

namespace Corvalde::Version {

VersionNumber::VersionNumber(int32_t major, int32_t minor, int32_t revision, int32_t build)
    : parts{major, minor, revision, build}
{
}

VersionNumber::VersionNumber(const VersionNumber& other)
{
    *this = other;
}

VersionNumber& VersionNumber::operator=(const VersionNumber& other)
{
    for (int32_t i = 0; i < Size(); ++i) Part(i) = other.Part(i);
    return *this;
}

void VersionNumber::Clear(int32_t clearTo)
{
    CORVALDE_ASSERT(clearTo >= 0 || clearTo == k_invalidValue);
    for (int32_t& part : parts) part = clearTo;
}

bool VersionNumber::IsValid() const
{
    for (int32_t part : parts)
        if (part < 0) return false;
    return true;
}

int32_t& VersionNumber::Part(int32_t index)
{
    CORVALDE_ASSERT(index >= 0);
    CORVALDE_ASSERT(index < Size());
    // A bad index falls back to part 0, so the reference stays inside the array even when
    // execution goes on past the assertions.
    return index >= 0 && index < Size() ? parts[index] : parts[0];
}

int32_t VersionNumber::Part(int32_t index) const
{
    return const_cast<VersionNumber&>(*this).Part(index);
}

int32_t ScanVersionParts(std::string_view text, int32_t* parts, int32_t maxParts)
{
    std::size_t at = 0;
    int32_t count = 0;
    while (count < maxParts) {
        if (count > 0) {
            // A dot is looked for only between numbers: with maxParts 4, "1.2.3.4.5" ends the loop
            // after the 4 and the rest is not examined.
            if (at >= text.size() || text[at] != '.') break;
            ++at;
        }
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            negative = text[at] == '-';
            ++at;
        }
        // Parsed as a magnitude so that a sign and -2147483648 both work.
        int64_t magnitude = 0;
        const char* first = text.data() + at;
        const char* last = text.data() + text.size();
        const std::from_chars_result parsed = std::from_chars(first, last, magnitude);
        // from_chars moves ptr past the digits even on overflow, so the error code must be tested
        // too.
        if (parsed.ptr == first || parsed.ec != std::errc()) break;
        const int64_t value = negative ? -magnitude : magnitude;
        // "-2147483648" has magnitude 2147483648 and negates to INT32_MIN, which passes; the same
        // digits without the sign end the scan.
        if (value < INT32_MIN || value > INT32_MAX) break;
        parts[count++] = static_cast<int32_t>(value);
        at = static_cast<std::size_t>(parsed.ptr - text.data());
    }
    return count;
}

VersionNumber VersionNumber::Parse(std::string_view text)
{
    VersionNumber value;
    int32_t read[4] = {};
    if (text.empty() || ScanVersionParts(text, read, 4) != 4) return Invalid();
    for (int32_t i = 0; i < 4; ++i) {
        // The scan accepts signs, so "1.2.-1.4" gets this far and is refused here.
        if (read[i] < 0) return Invalid();
        value.parts[i] = read[i];
    }
    return value;
}

const VersionNumber& VersionNumber::Invalid()
{
    static const VersionNumber invalid;
    return invalid;
}

std::string VersionNumber::ToString() const
{
    // Four parts of up to 11 characters, three dots and the terminating zero need exactly 48
    // bytes.
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}

bool VersionNumber::operator==(const VersionNumber& other) const
{
    return FirstDifference(other) < 0;
}

bool VersionNumber::operator<(const VersionNumber& other) const
{
    const int32_t i = FirstDifference(other);
    return i >= 0 && parts[i] < other.parts[i];
}

int32_t VersionNumber::FirstDifference(const VersionNumber& other) const
{
    for (int32_t i = 0; i < Size(); ++i)
        if (parts[i] != other.parts[i]) return i;
    return -1;
}

}  // namespace Corvalde::Version
