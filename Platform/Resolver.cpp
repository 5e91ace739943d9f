/*
 * Sends each lookup to the installed fake, or to getaddrinfo when there is none. Both follow one
 * contract, in which count carries the capacity in and the number of addresses out.
 */
#include "Platform/Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace Corvalde::Platform {
namespace {

std::atomic<ResolveFunction> fakeResolver{nullptr};

bool SystemResolve(const char* name, uint32_t* addresses, uint32_t& count)
{
    const uint32_t capacity = count;
    // Cleared before the first possible failure, so a false return leaves zero here.
    count = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (name == nullptr || getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
    for (const addrinfo* ai = list; ai != nullptr && count < capacity; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(list);
    return count > 0;
}

}  // namespace

bool ResolveIPv4Addresses(const char* name, uint32_t* addresses, uint32_t& count)
{
    ResolveFunction fake = fakeResolver.load();
    return fake != nullptr ? fake(name, addresses, count) : SystemResolve(name, addresses, count);
}

void SetResolverForTesting(ResolveFunction resolve)
{
    fakeResolver.store(resolve);
}

}  // namespace Corvalde::Platform
