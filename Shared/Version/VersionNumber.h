// A four-part version (major, minor, revision, build), most significant
// first. -1 in every part is the invalid value: nothing was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Corvalde::Version {

struct VersionNumber {
    static constexpr int32_t k_invalidValue = -1;

    // Public because usage statistics read the build part directly.
    int32_t parts[4] = {k_invalidValue, k_invalidValue, k_invalidValue, k_invalidValue};

    VersionNumber() = default;
    VersionNumber(int32_t major, int32_t minor, int32_t revision, int32_t build);
    VersionNumber(const VersionNumber& other);
    VersionNumber& operator=(const VersionNumber& other);

    static constexpr int32_t Size() { return 4; }

    // clearTo must be at least 0 or k_invalidValue; the parts are set
    // either way, a smaller value being reported as a failed assertion.
    void Clear(int32_t clearTo);
    void SetInvalid() { Clear(k_invalidValue); }
    bool IsValid() const;

    // index 0..3; any other is a failed assertion and gives part 0.
    int32_t& Part(int32_t index);
    int32_t Part(int32_t index) const;

    // Four numbers joined by dots ("%d.%d.%d.%d"): exactly four are needed,
    // none of them negative, or the result is the invalid value. Leading
    // blanks before each number and text after the fourth are ignored.
    static VersionNumber Parse(std::string_view text);
    static const VersionNumber& Invalid();

    std::string ToString() const;

    // Part by part, major first.
    bool operator==(const VersionNumber& other) const;
    bool operator<(const VersionNumber& other) const;
    // The first part that differs, or -1 when the values are equal.
    int32_t FirstDifference(const VersionNumber& other) const;
};

// The scan behind every version text: up to maxParts numbers separated by
// "." into parts, each optionally preceded by blanks and a sign. The scan
// ends at the first part that is not a number or does not fit in 32 bits;
// parts not reached are left as they were. Returns the count converted.
int32_t ScanVersionParts(std::string_view text, int32_t* parts, int32_t maxParts);

}  // namespace Corvalde::Version
