// Host name resolution into IPv4 addresses.
//
// The Linux form asks getaddrinfo for IPv4 stream addresses, which is safe
// to call from several threads at once. Tests install a fake source.
#pragma once

#include <cstdint>

namespace Corvalde::Platform {

// Fills addresses (network byte order) in the resolver's order, at most
// `count` of them, and sets count to the number written. False, count 0,
// when the name does not resolve.
using ResolveFunction = bool (*)(const char* name, uint32_t* addresses, uint32_t& count);

bool ResolveIPv4Addresses(const char* name, uint32_t* addresses, uint32_t& count);

// Installs a fake resolver for tests; null restores the system's. Not safe
// against concurrent resolutions.
void SetResolverForTesting(ResolveFunction resolve);

}  // namespace Corvalde::Platform
