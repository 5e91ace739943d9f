// A session's port forward on the Internet gateway: mapped once the
// listening port is open, renewed while the run lasts, and undone after it
// so that the gateway is left as it was.
#pragma once

#include <cstdint>

#include "UPNP/UpnpTransport.h"

namespace Corvalde::UPnP {

constexpr uint32_t kStateTextSize = 256;
// A finite lease, so a forward outlives a crashed run by at most this long.
constexpr uint32_t kMappingLeaseSeconds = 3600;
constexpr const char* kMappingDescription = "Corvalde Downloader";

using ReportHook = void (*)(const char* text, void* user);

struct UPnPPortState {
    char manufacturer[kStateTextSize];
    char modelName[kStateTextSize];
    char modelNumber[kStateTextSize];
    char deviceUrl[kStateTextSize];
    char message[kStateTextSize];
    uint8_t existedBefore;
    uint8_t wasEnabled;
    uint8_t mapped;
    uint8_t secondFlag;
    uint32_t port;
    // The local address that reached the gateway: the mapping forwards here.
    char address[kStateTextSize];
    // Of an entry of ours that existed before the run: what the end of the
    // run writes back.
    char previousDescription[kStateTextSize];
    uint32_t previousLease;
    // The lease the run added the entry with (0: permanent), and when.
    uint32_t lease;
    uint64_t mappedAtMs;
};

// Maps state.port on the gateway; reports go to hook. The address that
// reached the gateway replaces state.address.
bool UPnP_MapPort(UPnPPortState& state, ReportHook hook, void* user, const GiveUpFlag* giveUp);
// Writes an entry that existed before back as it was, else deletes it.
bool UPnP_Shutdown(UPnPPortState& state, bool existedBefore, bool wasEnabled);

class CNetworkConfig {
 public:
    CNetworkConfig();
    virtual ~CNetworkConfig();

    bool MapPort(const char* address, uint32_t port, uint32_t mode, const GiveUpFlag* giveUp);
    void UnmapPort();
    // Re-adds the run's entry once less than half its lease is left; the
    // session's UPnP thread calls it while the run lasts. nowMs is
    // monotonic; 0 takes the clock.
    bool RenewMapping(uint64_t nowMs = 0);
    bool OnListenPort(uint32_t port, uint32_t phase);
    void Report(const char* text);

    void SetReportHook(ReportHook hook, void* user)
    {
        reportHook_ = hook;
        reportUser_ = user;
    }
    UPnPPortState& portState() { return portState_; }
    const UPnPPortState& portState() const { return portState_; }
    uint32_t ownership() const { return ownership_; }
    // For a tool that undoes a mapping of an earlier process.
    void AdoptMappingForUnmap() { ownership_ = 2; }

 private:
    UPnPPortState portState_{};
    uint32_t mode_ = 10;
    ReportHook reportHook_ = nullptr;
    void* reportUser_ = nullptr;
    uint32_t ownership_ = 0;
};

uint64_t MonotonicMs();

}  // namespace Corvalde::UPnP
