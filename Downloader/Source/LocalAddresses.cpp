/*
 * Builds a fresh set of IPv4 addresses from the interface list and the host name, then swaps it in
 * for lookups.
 */
#include "LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "Glue/NetConn.h"

namespace Corvalde::Downloader {

void LocalAddresses::Refresh()
{
    std::set<uint32_t> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
                continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            found.insert(ntohl(address->sin_addr.s_addr));
        }
        freeifaddrs(list);
    }
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        const uint32_t resolved = NetConnResolve(name);
        if (resolved != 0)
            found.insert(ntohl(resolved));
    }
    // Swapped in even when both lookups failed, so addresses from an earlier refresh never linger.
    addresses_.swap(found);
}

bool LocalAddresses::Contains(uint32_t address) const
{
    return (address >> 24) == 127 || addresses_.count(address) != 0;
}

}  // namespace Corvalde::Downloader
