// The session's port forward.
//
// 1. An entry for the port that the gateway already holds is ours only
//    when it forwards to our address and port; another host's entry is
//    never adopted, overwritten or written back.
// 2. An entry of ours that existed before the run keeps its description,
//    enabled state and lease: the end of the run writes those back. An
//    entry the run added is deleted at its end.
// 3. The run's entry has a finite lease, renewed while the run lasts; a
//    gateway that takes only permanent leases gets a permanent one.
#include "UPNP/NetworkConfig.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UPNP/GatewayClient.h"

namespace Corvalde::UPnP {
namespace {

void Say(ReportHook hook, void* user, const char* text)
{
    if (hook != nullptr) hook(text, user);
}

void SayWith(ReportHook hook, void* user, const char* label, const char* text)
{
    char line[kStateTextSize * 2];
    std::snprintf(line, sizeof line, "%s%s", label, text);
    Say(hook, user, line);
}

void CopyText(char* field, const char* text)
{
    std::snprintf(field, kStateTextSize, "%s", text != nullptr ? text : "");
}

}  // namespace

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool UPnP_MapPort(UPnPPortState& state, ReportHook hook, void* user, const GiveUpFlag* giveUp)
{
    Say(hook, user, "Creating UPnP interface");
    UPnPGatewayClient client;
    Say(hook, user, "Getting UPnPDevice Information");
    state.mapped = 0;
    bool connected = false;
    if (!client.Discover(connected, giveUp) || !connected) {
        Say(hook, user, "No UPnP Device Found.");
        return false;
    }
    const IgdDescription& description = client.description();
    CopyText(state.manufacturer, description.kept[kManufacturer]);
    CopyText(state.modelName, description.kept[kModelName]);
    CopyText(state.modelNumber, description.kept[kModelNumber]);
    CopyText(state.deviceUrl, description.kept[kManufacturerUrl]);
    Say(hook, user, "UPnP device Found:");
    SayWith(hook, user, "Manufacturer: ", state.manufacturer);
    SayWith(hook, user, "Model: ", state.modelName);
    SayWith(hook, user, "Model Number: ", state.modelNumber);
    SayWith(hook, user, "Device URL: ", state.deviceUrl);
    // The gateway forwards to the address it was reached from, whatever the
    // host name resolves to.
    CopyText(state.address, client.localAddress());

    state.existedBefore = state.wasEnabled = 0;
    MappingEntry entry;
    if (client.GetMappingEntry(state.port, "TCP", entry, false, giveUp)) {
        if (entry.exists) {
            const bool ours = std::strcmp(entry.fields.internalClient, state.address) == 0 &&
                              std::strtoul(entry.fields.internalPort, nullptr, 10) == state.port;
            if (!ours) {
                Say(hook, user, "Port-mapping belongs to another host.");
                return false;
            }
            state.existedBefore = 1;
            state.wasEnabled = entry.enabled ? 1 : 0;
            CopyText(state.previousDescription, entry.fields.description);
            state.previousLease = static_cast<uint32_t>(std::strtoul(entry.fields.lease, nullptr, 10));
        }
    } else {
        if (GivenUp(giveUp)) return false;
        Say(hook, user, "Could not find port mappings on UPnP Device.");
    }
    if (state.existedBefore != 0 && state.wasEnabled != 0) {
        Say(hook, user, "Port-mapping already exists.");
        state.mapped = 1;
        state.lease = state.previousLease;
        return true;
    }
    std::snprintf(state.message, sizeof state.message, "Add UPnP Device port forward: %u", state.port);
    Say(hook, user, state.message);
    uint32_t leaseUsed = 0;
    if (!client.AddMapping(state.address, state.port, "TCP", kMappingDescription, true, kMappingLeaseSeconds,
                           leaseUsed, false, giveUp)) {
        Say(hook, user, "Unable to successfully forward port.");
        return false;
    }
    state.mapped = 1;
    state.lease = leaseUsed;
    state.mappedAtMs = MonotonicMs();
    Say(hook, user, "External port has been successfully mapped.");
    return true;
}

bool UPnP_Shutdown(UPnPPortState& state, bool existedBefore, bool wasEnabled)
{
    UPnPGatewayClient client;
    bool connected = false;
    if (!client.Discover(connected, nullptr)) return false;
    const char* address = state.address[0] != '\0' ? state.address : client.localAddress();
    if (!existedBefore) {
        // Only our own entry is deleted: another host may have taken the port since.
        MappingEntry entry;
        if (client.GetMappingEntry(state.port, "TCP", entry, false, nullptr) && entry.exists &&
            std::strcmp(entry.fields.internalClient, address) != 0)
            return false;
        return client.DeleteMapping(state.port, "TCP", false, nullptr);
    }
    const char* description = state.previousDescription[0] != '\0' ? state.previousDescription : kMappingDescription;
    uint32_t leaseUsed = 0;
    return client.AddMapping(address, state.port, "TCP", description, wasEnabled, state.previousLease, leaseUsed, false,
                             nullptr);
}

CNetworkConfig::CNetworkConfig() = default;

CNetworkConfig::~CNetworkConfig() = default;

bool CNetworkConfig::MapPort(const char* address, uint32_t port, uint32_t mode, const GiveUpFlag* giveUp)
{
    CopyText(portState_.address, address);
    mode_ = mode;
    portState_.port = port;
    if (mode_ != 1 && UPnP_MapPort(portState_, reportHook_, reportUser_, giveUp)) {
        portState_.secondFlag = 0;
        ownership_ = 2;
        return true;
    }
    return giveUp == nullptr || giveUp->load(std::memory_order_relaxed) == 0;
}

void CNetworkConfig::UnmapPort()
{
    if (portState_.mapped == 0) return;
    if (portState_.existedBefore == 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Removing port %u from UPnP device", portState_.port);
        Report(line);
    }
    if (ownership_ != 2) return;
    Report("begin - UPnP_Shutdown");
    const bool ok = UPnP_Shutdown(portState_, portState_.existedBefore != 0, portState_.wasEnabled != 0);
    Report("end - UPnP_Shutdown");
    Report(ok ? "Success!" : "Error.");
    if (ok) {
        portState_.mapped = 0;
        ownership_ = 0;
    }
}

bool CNetworkConfig::RenewMapping(uint64_t nowMs)
{
    UPnPPortState& state = portState_;
    // Only the entry this run added, with a finite lease, needs renewing.
    if (ownership_ != 2 || state.mapped == 0 || state.lease == 0 || state.existedBefore != 0) return true;
    if (nowMs == 0) nowMs = MonotonicMs();
    if (nowMs - state.mappedAtMs < static_cast<uint64_t>(state.lease) * 1000 / 2) return true;
    UPnPGatewayClient client;
    uint32_t leaseUsed = 0;
    if (!client.AddMapping(state.address, state.port, "TCP", kMappingDescription, true, kMappingLeaseSeconds,
                           leaseUsed, true, nullptr))
        return false;
    state.lease = leaseUsed;
    state.mappedAtMs = nowMs;
    return true;
}

bool CNetworkConfig::OnListenPort(uint32_t, uint32_t) { return false; }

void CNetworkConfig::Report(const char* text)
{
    if (reportHook_ != nullptr) reportHook_(text, reportUser_);
}

}  // namespace Corvalde::UPnP
