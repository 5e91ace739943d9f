// Local peers by DNS service discovery.
//
// 1. Poll never blocks: it waits on the references' descriptors with a
//    zero time-out and hands at most one ready reference, the first of
//    register, browse, resolve, to the platform per call.
// 2. One resolve is in flight at a time; the next is the first record in
//    full-name order that was neither started nor failed.
// 3. Peers are keyed by the platform's own full name, so browse and
//    resolve replies of one instance meet whatever its name holds.
// 4. Our own instance never reaches the callback: it is named by the
//    registration reply, and until that reply a browsed instance under the
//    name we asked for counts as ours.
#include "LocalPeerDiscovery.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>

#include "Platform/NetInterfaces.h"

namespace Corvalde::Downloader {

namespace PF = Corvalde::Platform;

std::string LocalPeerFullName(const char* name, const char* type, const char* domain)
{
    char full[PF::kDnsSdMaxFullName];
    if (name == nullptr || type == nullptr || domain == nullptr || !PF::DnsSd().constructFullName(full, name, type, domain))
        return {};
    return full;
}

LocalPeerDiscovery::~LocalPeerDiscovery() { Close(); }

void LocalPeerDiscovery::Close()
{
    for (PF::DnsSdRef* ref : {&registerRef_, &browseRef_, &resolveRef_}) {
        if (*ref != nullptr) PF::DnsSd().deallocate(*ref);
        *ref = nullptr;
    }
    resolving_ = false;
}

bool LocalPeerDiscovery::Register(const char* instanceName, const char* serviceType, uint16_t port)
{
    if (registerRef_ != nullptr) return false;
    requestedName_ = instanceName != nullptr ? instanceName : "";
    PF::DnsSdRef ref = nullptr;
    if (PF::DnsSd().registerService(&ref, instanceName, serviceType, htons(port), OnRegistered, this) !=
            PF::kDnsSdNoError ||
        ref == nullptr)
        return false;
    registerRef_ = ref;
    registered_ = true;
    return true;
}

bool LocalPeerDiscovery::Browse(const char* serviceType)
{
    if (browseRef_ != nullptr) PF::DnsSd().deallocate(browseRef_);
    browseRef_ = nullptr;
    PF::DnsSdRef ref = nullptr;
    if (PF::DnsSd().browse(&ref, serviceType, OnBrowseReply, this) != PF::kDnsSdNoError || ref == nullptr) return false;
    browseRef_ = ref;
    return true;
}

bool LocalPeerDiscovery::Poll()
{
    PF::DnsSdRef refs[3];
    pollfd entries[3];
    nfds_t count = 0;
    for (PF::DnsSdRef ref : {registerRef_, browseRef_, resolveRef_}) {
        if (ref == nullptr) continue;
        refs[count] = ref;
        entries[count] = {PF::DnsSd().socketOf(ref), POLLIN, 0};
        ++count;
    }
    if (count > 0) {
        const int ready = ::poll(entries, count, 0);
        // An interrupted wait goes on to the next resolve.
        if (ready < 0) {
            if (errno != EINTR) return false;
        } else if (ready == 0) {
            // A resolve may have waited too long for its address.
            if (!(resolving_ && resolveRef_ != nullptr && PF::DnsSd().expire(resolveRef_))) return true;
        } else {
            for (nfds_t i = 0; i < count; ++i) {
                if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                if (PF::DnsSd().processResult(refs[i]) != PF::kDnsSdNoError) return false;
                break;
            }
        }
    }
    if (resolving_) return true;
    StartNextResolve();
    return true;
}

void LocalPeerDiscovery::StartNextResolve()
{
    for (auto& [fullName, record] : peers_) {
        if (record.started || record.failed) continue;
        if (resolveRef_ != nullptr) PF::DnsSd().deallocate(resolveRef_);
        resolveRef_ = nullptr;
        PF::DnsSdRef ref = nullptr;
        if (PF::DnsSd().resolve(&ref, record.instanceName.c_str(), record.serviceType.c_str(), record.domain.c_str(),
                                OnResolveReply, this) != PF::kDnsSdNoError ||
            ref == nullptr) {
            record.failed = true;
            continue;
        }
        resolveRef_ = ref;
        resolving_ = true;
        record.started = true;
        return;
    }
}

bool LocalPeerDiscovery::IsOwn(const std::string& fullName, const char* instanceName) const
{
    if (!ownName_.empty()) return fullName == ownName_;
    return registered_ && instanceName != nullptr && requestedName_ == instanceName;
}

void LocalPeerDiscovery::OnRegistered(PF::DnsSdRef, int32_t error, const char* name, const char* type,
                                      const char* domain, void* context)
{
    if (error != PF::kDnsSdNoError) return;
    static_cast<LocalPeerDiscovery*>(context)->ownName_ = LocalPeerFullName(name, type, domain);
}

void LocalPeerDiscovery::OnBrowseReply(PF::DnsSdRef, uint32_t flags, uint32_t, int32_t error, const char* name,
                                       const char* type, const char* domain, void* context)
{
    if (error != PF::kDnsSdNoError) return;
    auto* self = static_cast<LocalPeerDiscovery*>(context);
    if ((flags & PF::kDnsSdFlagAdd) != 0) self->OnServiceAdded(name, type, domain);
    else self->OnServiceRemoved(name, type, domain);
}

void LocalPeerDiscovery::OnServiceAdded(const char* name, const char* type, const char* domain)
{
    const std::string fullName = LocalPeerFullName(name, type, domain);
    if (fullName.empty()) return;
    LocalPeerRecord& record = peers_[fullName];
    record.instanceName = name;
    record.serviceType = type;
    record.domain = domain;
    record.started = record.failed = false;
}

void LocalPeerDiscovery::OnServiceRemoved(const char* name, const char* type, const char* domain)
{
    const std::string fullName = LocalPeerFullName(name, type, domain);
    if (fullName.empty()) return;
    auto found = peers_.find(fullName);
    if (callback_ != nullptr && !IsOwn(fullName, name)) {
        const LocalPeerRecord unknown;
        const LocalPeerRecord& record = found != peers_.end() ? found->second : unknown;
        callback_(record, record.host.c_str(), record.port, false, user_);
    }
    if (found != peers_.end()) peers_.erase(found);
}

void LocalPeerDiscovery::OnResolveReply(PF::DnsSdRef, int32_t error, const char* fullName, const char* host,
                                        uint16_t port, void* context)
{
    auto* self = static_cast<LocalPeerDiscovery*>(context);
    if (error == PF::kDnsSdNoError && fullName != nullptr && host != nullptr)
        self->OnResolved(fullName, host, ntohs(port));
    self->resolving_ = false;
}

void LocalPeerDiscovery::OnResolved(const std::string& fullName, const char* host, uint32_t port)
{
    LocalPeerRecord& record = peers_[fullName];
    record.host = host;
    record.port = port;
    record.started = true;
    if (callback_ != nullptr && !IsOwn(fullName, record.instanceName.c_str()))
        callback_(record, host, port, true, user_);
}

bool GetPrimaryMacAddress(uint8_t out[6]) { return Platform::GetPrimaryEthernetAddress(out); }

}  // namespace Corvalde::Downloader
