// DNS service discovery over Avahi's DNS-SD compatibility library.
//
// 1. Each of our references wraps one library reference; a resolve swaps
//    its resolve reference for an A-record query of the host it named, so
//    the caller keeps waiting on one descriptor.
// 2. AVAHI_COMPAT_NOWARN is set before the first call: the library prints
//    a banner on standard error otherwise.
#include "Platform/DnsSd.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace Corvalde::Platform {

// The state behind one DnsSdRef. It is handed to the library as callback context, which is how the
// On... handlers find the caller's reply function and context. Only the reply pointer that matches
// the creating call is set. In a resolve, inner is first the resolve itself and later the address
// query.
struct DnsSdReference {
    DNSServiceRef inner = nullptr;
    DNSServiceRef retired = nullptr;  // a finished resolve, released after its handler
    void* context = nullptr;
    DnsSdRegisterReply registerReply = nullptr;
    DnsSdBrowseReply browseReply = nullptr;
    DnsSdResolveReply resolveReply = nullptr;
    // Of a resolve waiting for the host's address.
    std::string fullName;
    // Network byte order, passed on just as the library delivered it.
    uint16_t port = 0;
    // Monotonic milliseconds at which the address query began. 0 means that no query is running,
    // so it also marks whether OnResolve has made its swap.
    uint64_t addressWaitSince = 0;
    // Set before the reply handler is called, so that a resolve replies at most once, be it from
    // OnResolve, OnAddress or LibraryExpire.
    bool answered = false;
};

namespace {

// Called by every function here that can be the library's first use; the others need a reference
// that already went through one of them. call_once keeps concurrent first callers from each
// changing the environment.
void Quiet()
{
    static std::once_flag once;
    std::call_once(once, [] { setenv("AVAHI_COMPAT_NOWARN", "1", 1); });
}

// Monotonic, so setting the wall clock neither shortens nor stretches the address wait. 12 s and
// 345678901 ns give 12345.
uint64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Hands the caller our reference in place of the library's, which the caller never sees.
void DNSSD_API OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                          const char* type, const char* domain, void* context)
{
    auto* ref = static_cast<DnsSdReference*>(context);
    ref->registerReply(ref, error, name, type, domain, ref->context);
}

void DNSSD_API OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                        const char* name, const char* type, const char* domain, void* context)
{
    auto* ref = static_cast<DnsSdReference*>(context);
    // Only the add bit is passed on: flags 3, add with more coming, becomes 2, and a removal
    // becomes 0.
    ref->browseReply(ref, (flags & kDNSServiceFlagsAdd) != 0 ? kDnsSdFlagAdd : 0, interfaceIndex, error, name, type,
                     domain, ref->context);
}

// Ends a resolve with the host's first address; later records are ignored. The port and full name
// come from ref, because this answer carries only the address.
void DNSSD_API OnAddress(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                         uint16_t type, uint16_t, uint16_t length, const void* data, uint32_t, void* context)
{
    auto* ref = static_cast<DnsSdReference*>(context);
    if (ref->answered) return;
    ref->answered = true;
    char text[INET_ADDRSTRLEN] = {};
    if (error == kDNSServiceErr_NoError &&
        (type != kDNSServiceType_A || length != 4 || inet_ntop(AF_INET, data, text, sizeof text) == nullptr))
        error = kDNSServiceErr_Unknown;
    ref->resolveReply(ref, error, ref->fullName.c_str(), text, ref->port, ref->context);
}

// First half of a resolve: the library names a host and port, and this starts the A query whose
// answer OnAddress turns into the reply. Failure to start the query is reported at once.
void DNSSD_API OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType error,
                         const char*, const char* host, uint16_t port, uint16_t, const unsigned char*,
                         void* context)
{
    auto* ref = static_cast<DnsSdReference*>(context);
    if (ref->addressWaitSince != 0 || ref->answered) return;  // a second interface's answer
    if (error != kDNSServiceErr_NoError) {
        ref->answered = true;
        ref->resolveReply(ref, error, ref->fullName.c_str(), "", port, ref->context);
        return;
    }
    ref->port = port;
    DNSServiceRef query = nullptr;
    // Asks on the interface where the service was found, since a ".local." name belongs to that
    // link.
    if (DNSServiceQueryRecord(&query, 0, interfaceIndex, host, kDNSServiceType_A, kDNSServiceClass_IN, OnAddress,
                              ref) != kDNSServiceErr_NoError) {
        ref->answered = true;
        ref->resolveReply(ref, kDNSServiceErr_Unknown, ref->fullName.c_str(), "", port, ref->context);
        return;
    }
    // Released once this handler has returned: the library is still inside it.
    ref->retired = ref->inner;
    ref->inner = query;
    ref->addressWaitSince = NowMs();
}

// Zero flags and interface and the null domain and host select the library's defaults. The port is
// passed through unchanged, so the caller supplies it in network byte order. On failure *out is
// null and there is nothing to deallocate.
int32_t LibraryRegister(DnsSdRef* out, const char* name, const char* type, uint16_t port, DnsSdRegisterReply reply,
                        void* context)
{
    Quiet();
    auto* ref = new DnsSdReference;
    ref->registerReply = reply;
    ref->context = context;
    const int32_t error =
        DNSServiceRegister(&ref->inner, 0, 0, name, type, nullptr, nullptr, port, 0, nullptr, OnRegister, ref);
    if (error != kDNSServiceErr_NoError) {
        delete ref;
        *out = nullptr;
        return error;
    }
    *out = ref;
    return error;
}

// Same ownership as LibraryRegister: on success the caller owns *out until it is deallocated. The
// null domain leaves the choice of domains to the library.
int32_t LibraryBrowse(DnsSdRef* out, const char* type, DnsSdBrowseReply reply, void* context)
{
    Quiet();
    auto* ref = new DnsSdReference;
    ref->browseReply = reply;
    ref->context = context;
    const int32_t error = DNSServiceBrowse(&ref->inner, 0, 0, type, nullptr, OnBrowse, ref);
    if (error != kDNSServiceErr_NoError) {
        delete ref;
        *out = nullptr;
        return error;
    }
    *out = ref;
    return error;
}

// The reply comes later, out of LibraryProcess or LibraryExpire. The full name is built before the
// library call, so it is ready for any handler.
int32_t LibraryResolve(DnsSdRef* out, const char* name, const char* type, const char* domain,
                       DnsSdResolveReply reply, void* context)
{
    Quiet();
    auto* ref = new DnsSdReference;
    ref->resolveReply = reply;
    ref->context = context;
    // The reply names the instance in Avahi's own escaping, which differs
    // from DNSServiceConstructFullName's ("=" as "\\061"); the name built
    // from what was asked is the one the browse side keys by.
    char full[kDnsSdMaxFullName];
    if (DNSServiceConstructFullName(full, name, type, domain) != kDNSServiceErr_NoError) {
        delete ref;
        *out = nullptr;
        return kDnsSdUnknown;
    }
    ref->fullName = full;
    const int32_t error = DNSServiceResolve(&ref->inner, 0, 0, name, type, domain, OnResolve, ref);
    if (error != kDNSServiceErr_NoError) {
        delete ref;
        *out = nullptr;
        return error;
    }
    *out = ref;
    return error;
}

// The descriptor belongs to the current inner reference. A resolve changes inner when its host is
// found, so ask again after each LibraryProcess.
int LibrarySocket(DnsSdRef ref) { return DNSServiceRefSockFD(ref->inner); }

// Runs the handlers for what has arrived. A reply handler must not deallocate ref, because retired
// is read once the library returns.
int32_t LibraryProcess(DnsSdRef ref)
{
    const int32_t error = DNSServiceProcessResult(ref->inner);
    if (ref->retired != nullptr) DNSServiceRefDeallocate(ref->retired);
    ref->retired = nullptr;
    return error;
}

// Times only the address query: a resolve whose host is still unknown never expires here. A wait
// begun at 20000 is left alone at 24999 and fails at 25000. The reference stays allocated for the
// caller to release.
bool LibraryExpire(DnsSdRef ref)
{
    if (ref->answered || ref->addressWaitSince == 0 || NowMs() - ref->addressWaitSince < kDnsSdAddressWaitMs)
        return false;
    ref->answered = true;
    ref->resolveReply(ref, kDNSServiceErr_Unknown, ref->fullName.c_str(), "", ref->port, ref->context);
    return true;
}

bool LibraryFullName(char* out, const char* name, const char* type, const char* domain)
{
    Quiet();
    return DNSServiceConstructFullName(out, name, type, domain) == kDNSServiceErr_NoError;
}

// Accepts null. retired is set only between the swap in OnResolve and the end of LibraryProcess,
// so normally inner alone is released.
void LibraryDeallocate(DnsSdRef ref)
{
    if (ref == nullptr) return;
    if (ref->inner != nullptr) DNSServiceRefDeallocate(ref->inner);
    if (ref->retired != nullptr) DNSServiceRefDeallocate(ref->retired);
    delete ref;
}

const DnsSdFacility kLibrary = {LibraryRegister, LibraryBrowse, LibraryResolve,  LibrarySocket,
                                LibraryProcess,  LibraryExpire, LibraryFullName, LibraryDeallocate};
// A plain pointer without synchronisation: change it only while no other thread uses DnsSd(). A
// reference must be deallocated by the facility that created it.
const DnsSdFacility* gFacility = &kLibrary;

}  // namespace

const DnsSdFacility& DnsSd() { return *gFacility; }

void SetDnsSdForTesting(const DnsSdFacility* facility) { gFacility = facility != nullptr ? facility : &kLibrary; }

}  // namespace Corvalde::Platform
