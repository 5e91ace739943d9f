// DNS service discovery: the few calls the downloader's local-peer layer
// makes, over Avahi's DNS-SD compatibility library.
//
// A resolve here answers with the host's IPv4 address as dotted text, not
// with its ".local." name: the library has no address lookup of its own and
// the system resolver cannot look such names up without an NSS module. So a
// resolve reply is followed, on the same reference, by a query for the
// host's A record, and the reply handler runs once that answers; the
// resolve has failed when no answer came within kDnsSdAddressWaitMs.
//
// Tests replace the whole facility with SetDnsSdForTesting.
#pragma once

#include <cstdint>

namespace Corvalde::Platform {

struct DnsSdReference;
using DnsSdRef = DnsSdReference*;

constexpr uint32_t kDnsSdFlagAdd = 2;
constexpr int32_t kDnsSdNoError = 0;
constexpr int32_t kDnsSdUnknown = -65537;
constexpr uint32_t kDnsSdAddressWaitMs = 5000;
// Room for a full service name with every character escaped.
constexpr uint32_t kDnsSdMaxFullName = 1009;

using DnsSdRegisterReply = void (*)(DnsSdRef ref, int32_t error, const char* name, const char* type,
                                    const char* domain, void* context);
using DnsSdBrowseReply = void (*)(DnsSdRef ref, uint32_t flags, uint32_t interfaceIndex, int32_t error,
                                  const char* name, const char* type, const char* domain, void* context);
// hostText is the dotted IPv4 address; port is in network byte order.
using DnsSdResolveReply = void (*)(DnsSdRef ref, int32_t error, const char* fullName, const char* hostText,
                                   uint16_t port, void* context);

struct DnsSdFacility {
    // Register on all interfaces in the default domain for this host, port
    // in network byte order, empty TXT record.
    int32_t (*registerService)(DnsSdRef* out, const char* name, const char* type, uint16_t port,
                               DnsSdRegisterReply reply, void* context);
    int32_t (*browse)(DnsSdRef* out, const char* type, DnsSdBrowseReply reply, void* context);
    int32_t (*resolve)(DnsSdRef* out, const char* name, const char* type, const char* domain,
                       DnsSdResolveReply reply, void* context);
    int (*socketOf)(DnsSdRef ref);
    int32_t (*processResult)(DnsSdRef ref);
    // True when a resolve waited for its address past the limit; its reply
    // handler has then run with an error.
    bool (*expire)(DnsSdRef ref);
    // out holds kDnsSdMaxFullName bytes; false when the parts do not fit.
    bool (*constructFullName)(char* out, const char* name, const char* type, const char* domain);
    void (*deallocate)(DnsSdRef ref);
};

// The facility in force: the library's unless a test installed another.
const DnsSdFacility& DnsSd();

// null restores the library's; the facility must outlive its installation.
void SetDnsSdForTesting(const DnsSdFacility* facility);

}  // namespace Corvalde::Platform
