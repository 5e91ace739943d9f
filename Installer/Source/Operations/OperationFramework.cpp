#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

int32_t ReadDecimal(const char* text)
{
    if (text == nullptr) return 0;
    const char* at = text;
    // The C locale's white space, which is what atoi skips there.
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    // Accumulated as a magnitude in 64 bits and held at the limit, so no
    // length of digits overflows.
    constexpr int64_t kLimitPositive = INT32_MAX;
    constexpr int64_t kLimitNegative = -static_cast<int64_t>(INT32_MIN);
    const int64_t limit = negative ? kLimitNegative : kLimitPositive;
    int64_t magnitude = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        magnitude = magnitude * 10 + (*at - '0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool ReadFlag(const char* text)
{
    return ReadDecimal(text) != 0;
}

std::string FolderWithSeparator(const char* folder)
{
    std::string text = folder != nullptr ? folder : "";
    if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
    return text;
}

}  // namespace Corvalde::Installer
