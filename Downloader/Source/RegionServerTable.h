// The IPv4 addresses of the maker's own servers, by region and group, for
// the session's address filter.
//
// 1. Initialize resolves each region's version-server name once; a region
//    whose name does not resolve, or whose name is empty (nothing is looked
//    up then, and nothing is logged), takes its built-in groups.
// 2. The extra built-in groups join on the first membership test, once,
//    however many sessions ask at the same moment.
// 3. Addresses are in network byte order, as in a socket address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Corvalde::Downloader {

class RegionServerTable {
public:
    static constexpr uint32_t kMaxResolved = 30;
    // Regions with a version-server name, in the order of SetHostNames.
    static constexpr const char* kRegions[] = {"NA", "EU", "KR", "CN", "TW"};

    // The process-wide table.
    static RegionServerTable& Instance();

    RegionServerTable();

    // Five names in the order NA, EU, KR, CN, TW; an empty list empties them all.
    void SetHostNames(std::vector<std::string> names);
    std::vector<std::string> GetHostNames() const;

    void Initialize();
    bool Contains(uint32_t address);
    bool AddResolved(const std::string& region, const std::string& key, const std::string& host);
    void AddRange(const std::string& region, const std::string& key, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                  uint32_t count);

    bool IsResolved() const;
    bool ExtrasLoaded() const;
    // Empty when the group is not stored.
    std::vector<uint32_t> GetGroup(const std::string& region, const std::string& key) const;
    std::vector<std::string> GetGroupKeys(const std::string& region) const;

private:
    void StoreBuiltIn(const std::string& region, bool extras);

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::vector<uint32_t>>> regions_;
    std::vector<std::string> hostNames_;
    bool resolved_ = false;
    bool extrasLoaded_ = false;
};

}  // namespace Corvalde::Downloader
