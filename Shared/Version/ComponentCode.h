// A four-byte code naming a product or a component ("VN", "1Plr", "enUS").
// Built from a text's first four characters, zero-padded; compared as one
// big-endian 32-bit word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Corvalde/Sys/Debug.h"

namespace Corvalde::Version {

class ComponentCode {
public:
    ComponentCode() = default;
    // Implicit: codes are written as texts everywhere.
    ComponentCode(std::string_view text)
    {
        for (std::size_t i = 0; i < 4 && i < text.size(); ++i) bytes_[i] = static_cast<uint8_t>(text[i]);
    }
    ComponentCode(const char* text) : ComponentCode(std::string_view(text != nullptr ? text : "")) {}

    // The non-zero bytes in order.
    std::string ToString() const
    {
        std::string text;
        for (uint8_t byte : bytes_)
            if (byte != 0) text += static_cast<char>(byte);
        return text;
    }
    // Byte 0 in the highest eight bits.
    int32_t Number() const
    {
        return static_cast<int32_t>(uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 |
                                    uint32_t(bytes_[2]) << 8 | uint32_t(bytes_[3]));
    }
    // index 0..3; any other is a failed assertion and gives byte 0.
    uint8_t Byte(int32_t index) const
    {
        CORVALDE_ASSERT(index >= 0 && index < 4);
        return index >= 0 && index < 4 ? bytes_[index] : bytes_[0];
    }

    bool operator==(const ComponentCode& other) const { return Number() == other.Number(); }
    bool operator!=(const ComponentCode& other) const { return !(*this == other); }

private:
    uint8_t bytes_[4] = {0, 0, 0, 0};
};

}  // namespace Corvalde::Version
