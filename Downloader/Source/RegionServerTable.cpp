// The region server table. The rules are in RegionServerTable.h.
//
// The built-in groups lie in the documentation networks (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24), which no real peer uses; a build for a
// real service replaces them with its servers' ranges.
#include "RegionServerTable.h"

#include <cstdio>
#include <cstring>

#include "DownloaderLog.h"
#include "Platform/Resolver.h"

namespace Corvalde::Downloader {
namespace {

struct BuiltInGroup {
    const char* region;
    const char* key;
    bool extra;  // joins on the first membership test
    uint8_t base[4];
    uint32_t count;
};

// Groups marked false are the fallback for a region whose name gives no address; those marked true
// wait for Contains. DR has no entry in kRegions, so Initialize never reaches it, and its groups
// must stay marked true to be stored at all.
constexpr BuiltInGroup kBuiltIn[] = {
    {"NA", "1", false, {198, 51, 100, 0}, 8},   {"NA", "2", false, {198, 51, 100, 8}, 8},
    {"NA", "3", false, {198, 51, 100, 16}, 8},  {"NA", "4", true, {198, 51, 100, 24}, 8},
    {"NA", "5", true, {198, 51, 100, 32}, 8},   {"NA", "6", true, {198, 51, 100, 40}, 8},
    {"NA", "7", true, {198, 51, 100, 48}, 8},   {"EU", "1", false, {198, 51, 100, 56}, 8},
    {"EU", "3", false, {198, 51, 100, 64}, 8},  {"EU", "2", true, {198, 51, 100, 72}, 8},
    {"EU", "4", true, {198, 51, 100, 80}, 8},   {"EU", "5", true, {198, 51, 100, 88}, 8},
    {"EU", "6", true, {198, 51, 100, 96}, 8},   {"EU", "7", true, {198, 51, 100, 104}, 8},
    {"KR", "1", false, {203, 0, 113, 0}, 8},    {"KR", "2", false, {203, 0, 113, 8}, 8},
    {"CN", "1", false, {203, 0, 113, 16}, 8},   {"CN", "2", false, {203, 0, 113, 24}, 8},
    {"CN", "3", false, {203, 0, 113, 32}, 8},   {"CN", "4", true, {203, 0, 113, 40}, 8},
    {"CN", "5", true, {203, 0, 113, 48}, 8},    {"CN", "6", true, {203, 0, 113, 56}, 8},
    {"CN", "7", true, {203, 0, 113, 64}, 8},    {"CN", "8", true, {203, 0, 113, 72}, 8},
    {"CN", "9", true, {203, 0, 113, 80}, 8},    {"CN", "A", true, {203, 0, 113, 88}, 8},
    {"TW", "2", false, {203, 0, 113, 96}, 8},   {"DR", "1", true, {192, 0, 2, 0}, 72},
    {"DR", "2", true, {192, 0, 2, 72}, 72},
};

// The group each region's version-server name fills.
constexpr const char* kResolvedKeys[] = {"123", "13", "12", "123", "2"};

const std::vector<std::string>& DefaultHostNames()
{
    static const std::vector<std::string> names = {
        "version-na.corvalde.net", "version-eu.corvalde.net", "version-kr.corvalde.net",
        "version-cn.corvalde.net", "version-tw.corvalde.net",
    };
    return names;
}

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Only the fourth byte changes; a range never leaves its /24 network.
std::vector<uint32_t> RangeAddresses(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t count)
{
    std::vector<uint32_t> addresses;
    // The second test stops at the end of the network: d = 250 with count = 10 yields six
    // addresses, .250 to .255.
    for (uint32_t i = 0; i < count && d + i < 256; ++i) addresses.push_back(Address(a, b, c, uint8_t(d + i)));
    return addresses;
}

}  // namespace

RegionServerTable& RegionServerTable::Instance()
{
    static RegionServerTable table;
    return table;
}

RegionServerTable::RegionServerTable() : hostNames_(DefaultHostNames()) {}

void RegionServerTable::SetHostNames(std::vector<std::string> names)
{
    std::lock_guard lock(mutex_);
    // Initialize indexes this list once per region without a bounds check, so it must hold exactly
    // one entry for each. A short list is padded with empty names and a long one is cut.
    names.resize(std::size(kRegions));
    hostNames_ = std::move(names);
}

std::vector<std::string> RegionServerTable::GetHostNames() const
{
    std::lock_guard lock(mutex_);
    return hostNames_;
}

// Call this without holding mutex_: AddRange takes it for each group, and std::mutex cannot be
// locked twice by one thread.
void RegionServerTable::StoreBuiltIn(const std::string& region, bool extras)
{
    for (const BuiltInGroup& group : kBuiltIn)
        if (group.extra == extras && region == group.region)
            AddRange(group.region, group.key, group.base[0], group.base[1], group.base[2], group.base[3], group.count);
}

void RegionServerTable::Initialize()
{
    std::vector<std::string> names;
    {
        // The names are copied so that the lookups below run without the lock; a slow resolver
        // then does not hold up Contains or the getters.
        std::lock_guard lock(mutex_);
        if (resolved_) return;
        names = hostNames_;
    }
    for (std::size_t i = 0; i < std::size(kRegions); ++i) {
        // A resolved region gets one group under a joined key in place of its fallback groups: NA
        // stores "123" instead of "1", "2" and "3".
        const bool resolved = !names[i].empty() && AddResolved(kRegions[i], kResolvedKeys[i], names[i]);
        if (!resolved) StoreBuiltIn(kRegions[i], false);
    }
    std::lock_guard lock(mutex_);
    // Set last, after each region has its addresses, and also when all of them fell back to
    // built-in groups. Names set from now on are no longer looked up.
    resolved_ = true;
}

bool RegionServerTable::Contains(uint32_t address)
{
    std::lock_guard lock(mutex_);
    // Loading happens under the same lock as the search, so no caller can see the flag set while
    // groups are still absent. The groups are written directly because AddRange would lock mutex_
    // again. This does not depend on Initialize having run.
    if (!extrasLoaded_) {
        extrasLoaded_ = true;
        for (const BuiltInGroup& group : kBuiltIn)
            if (group.extra)
                regions_[group.region][group.key] =
                    RangeAddresses(group.base[0], group.base[1], group.base[2], group.base[3], group.count);
    }
    for (const auto& [region, groups] : regions_)
        for (const auto& [key, addresses] : groups)
            for (uint32_t each : addresses)
                if (each == address) return true;
    return false;
}

bool RegionServerTable::AddResolved(const std::string& region, const std::string& key, const std::string& host)
{
    uint32_t addresses[kMaxResolved];
    // Goes in as the capacity of the array and is read afterwards as the number of addresses
    // found.
    uint32_t count = kMaxResolved;
    if (!Platform::ResolveIPv4Addresses(host.c_str(), addresses, count) || count == 0) {
        char line[1024];
        std::snprintf(line, sizeof line,
                      "User's computer cannot find IP address for %s.  User's Internet connection may not be "
                      "working.\n",
                      host.c_str());
        DownloaderLog log;
        log.Open(nullptr, "Downloader.log");
        log.Write(line);
        return false;
    }
    std::lock_guard lock(mutex_);
    // Replaces the group's earlier addresses; a failed lookup returns before this and leaves them
    // as they were.
    regions_[region][key].assign(addresses, addresses + count);
    return true;
}

// Overwrites a group already stored under the same key. A count of 0 stores an empty group, whose
// key GetGroupKeys still lists.
void RegionServerTable::AddRange(const std::string& region, const std::string& key, uint8_t a, uint8_t b,
                                 uint8_t c, uint8_t d, uint32_t count)
{
    std::vector<uint32_t> addresses = RangeAddresses(a, b, c, d, count);
    std::lock_guard lock(mutex_);
    regions_[region][key] = std::move(addresses);
}

bool RegionServerTable::IsResolved() const
{
    std::lock_guard lock(mutex_);
    return resolved_;
}

bool RegionServerTable::ExtrasLoaded() const
{
    std::lock_guard lock(mutex_);
    return extrasLoaded_;
}

std::vector<uint32_t> RegionServerTable::GetGroup(const std::string& region, const std::string& key) const
{
    std::lock_guard lock(mutex_);
    // find, unlike operator[], adds no empty region or group for an unknown name. The result is a
    // copy, so it stays valid after the lock is released.
    auto r = regions_.find(region);
    if (r == regions_.end()) return {};
    auto g = r->second.find(key);
    return g != r->second.end() ? g->second : std::vector<uint32_t>();
}

// Keys come in the map's string order: NA with a resolved name and its extras gives "123", "4",
// "5", "6", "7".
std::vector<std::string> RegionServerTable::GetGroupKeys(const std::string& region) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    auto r = regions_.find(region);
    if (r != regions_.end())
        for (const auto& [key, addresses] : r->second) keys.push_back(key);
    return keys;
}

}  // namespace Corvalde::Downloader
