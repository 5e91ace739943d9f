#include "AddressRangeTable.h"

namespace Corvalde::Downloader {
namespace {

// 192.0.2.0/26, inside TEST-NET-1, which no real peer uses.
constexpr AddressRange kBuiltIn[kAddressRangeCount] = {{0xC0000200u, 6}, {0, 0}, {0, 0}, {0, 0}};

AddressRange table[kAddressRangeCount] = {kBuiltIn[0], kBuiltIn[1], kBuiltIn[2], kBuiltIn[3]};

}  // namespace

bool IsInAddressRangeTable(uint32_t address)
{
    for (const AddressRange& entry : table) {
        if (entry.base == 0) return false;
        // In 64 bits, so that an entry reaching the top of the space does not wrap.
        const uint64_t size = entry.bits >= 32 ? (uint64_t{1} << 32) : (uint64_t{1} << entry.bits);
        const uint64_t last = uint64_t{entry.base} + size - 1;
        if (address >= entry.base && uint64_t{address} <= last) return true;
    }
    return false;
}

void SetAddressRangeTableForTesting(const AddressRange* entries, std::size_t count)
{
    for (std::size_t i = 0; i < kAddressRangeCount; ++i) {
        if (entries == nullptr)
            table[i] = kBuiltIn[i];
        else
            table[i] = i < count ? entries[i] : AddressRange{0, 0};
    }
}

}  // namespace Corvalde::Downloader
