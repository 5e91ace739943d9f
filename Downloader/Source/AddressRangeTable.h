// The built-in address range table: peers may be refused by whether their
// address lies in it. Up to four entries; the table ends at the first entry
// whose base is 0. Addresses are host-order 32-bit values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Downloader {

struct AddressRange {
    uint32_t base;
    uint32_t bits;  // the entry holds base .. base + 2^bits - 1
};

constexpr std::size_t kAddressRangeCount = 4;

bool IsInAddressRangeTable(uint32_t address);

// Replaces the table with up to four entries (the rest are dropped); null
// restores the built-in one. Tests only: not while peers are checked.
void SetAddressRangeTableForTesting(const AddressRange* entries, std::size_t count);

}  // namespace Corvalde::Downloader
