// Local peers by DNS service discovery: one registered instance of our
// service type, a browse for it, and one resolve at a time of the
// instances found, all handled inside Poll on the session's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Platform/DnsSd.h"

namespace Corvalde::Downloader {

struct LocalPeerRecord {
    std::string instanceName;  // as browsed, not escaped
    std::string serviceType;   // as browsed, with its trailing dot
    std::string domain;
    bool started = false;  // a resolve was started or has answered
    bool failed = false;   // a resolve could not be started
    std::string host;      // dotted IPv4 address once resolved
    uint32_t port = 0;     // host byte order; 0 until resolved
};

class LocalPeerDiscovery {
 public:
    using Callback = void (*)(const LocalPeerRecord& peer, const char* host, uint32_t port, bool added, void* user);

    LocalPeerDiscovery() = default;
    ~LocalPeerDiscovery();
    LocalPeerDiscovery(const LocalPeerDiscovery&) = delete;
    LocalPeerDiscovery& operator=(const LocalPeerDiscovery&) = delete;

    bool Register(const char* instanceName, const char* serviceType, uint16_t port);
    bool Browse(const char* serviceType);
    bool Poll();
    void Close();

    void SetCallback(Callback callback, void* user)
    {
        callback_ = callback;
        user_ = user;
    }
    bool registered() const { return registered_; }
    const std::string& ownName() const { return ownName_; }
    const std::map<std::string, LocalPeerRecord>& peers() const { return peers_; }

 private:
    static void OnRegistered(Platform::DnsSdRef, int32_t error, const char* name, const char* type,
                             const char* domain, void* context);
    static void OnBrowseReply(Platform::DnsSdRef, uint32_t flags, uint32_t interfaceIndex, int32_t error,
                              const char* name, const char* type, const char* domain, void* context);
    static void OnResolveReply(Platform::DnsSdRef, int32_t error, const char* fullName, const char* host,
                               uint16_t port, void* context);
    void OnServiceAdded(const char* name, const char* type, const char* domain);
    void OnServiceRemoved(const char* name, const char* type, const char* domain);
    void OnResolved(const std::string& fullName, const char* host, uint32_t port);
    bool IsOwn(const std::string& fullName, const char* instanceName) const;
    void StartNextResolve();

    std::map<std::string, LocalPeerRecord> peers_;
    Platform::DnsSdRef registerRef_ = nullptr;
    Platform::DnsSdRef browseRef_ = nullptr;
    Platform::DnsSdRef resolveRef_ = nullptr;
    std::string ownName_;
    std::string requestedName_;  // until the registration reply names us
    bool registered_ = false;
    bool resolving_ = false;
    Callback callback_ = nullptr;
    void* user_ = nullptr;
};

// The full service name of an instance as the platform escapes it; empty
// when the parts do not form one.
std::string LocalPeerFullName(const char* name, const char* type, const char* domain);

// The primary Ethernet address; false when the machine has none.
bool GetPrimaryMacAddress(uint8_t out[6]);

}  // namespace Corvalde::Downloader
