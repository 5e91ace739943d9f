// The gateway client of one mapping step.
//
// 1. Discovery asks SSDP in slices of 200 ms, one search type a slice,
//    until a device answers, 5000 ms have passed or the give-up flag is
//    set.
// 2. Every operation that needs the gateway discovers it first when no
//    control URL is known yet (or when asked to), and fails without one.
// 3. An added entry is read back before it counts as added.
#include "UPNP/GatewayClient.h"

#include <miniupnpc/upnpdev.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Corvalde::UPnP {
namespace {

constexpr uint32_t kDiscoveryMs = 5000;
constexpr const char* kSearchTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        "urn:schemas-upnp-org:service:WANIPConnection:1",
                                        "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"};

const char* gDescriptionUrlForTesting = nullptr;

// A one-device list as the library would make it, freed by freeUPNPDevlist.
UPNPDev* MakeDevice(const char* url)
{
    const std::size_t length = std::strlen(url) + 1;
    auto* device = static_cast<UPNPDev*>(std::calloc(1, sizeof(UPNPDev) + length + 2));
    if (device == nullptr) return nullptr;
    std::memcpy(device->buffer, url, length);
    device->descURL = device->buffer;
    device->st = device->buffer + length;
    device->usn = device->buffer + length + 1;
    return device;
}

UPNPDev* DiscoverDevices(const GiveUpFlag* giveUp)
{
    if (gDescriptionUrlForTesting != nullptr) return MakeDevice(gDescriptionUrlForTesting);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t slice = 0;; ++slice) {
        if (GivenUp(giveUp)) return nullptr;
        const char* const types[] = {kSearchTypes[slice % (sizeof kSearchTypes / sizeof *kSearchTypes)], nullptr};
        int error = 0;
        UPNPDev* devices =
            upnpDiscoverDevices(types, static_cast<int>(kWaitSliceMs), nullptr, nullptr, 0, 0, 2, &error, 0);
        if (devices != nullptr) return devices;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kDiscoveryMs)) return nullptr;
    }
}

}  // namespace

void SetDescriptionUrlForTesting(const char* descriptionUrl) { gDescriptionUrlForTesting = descriptionUrl; }

UPnPGatewayClient::UPnPGatewayClient() = default;

UPnPGatewayClient::~UPnPGatewayClient() { Reset(); }

void UPnPGatewayClient::Reset()
{
    FreeUPNPUrls(&urls_);
    urls_ = UPNPUrls{};
    if (devices_ != nullptr) freeUPNPDevlist(devices_);
    devices_ = nullptr;
    description_ = IgdDescription{};
}

bool UPnPGatewayClient::Discover(bool& connected, const GiveUpFlag* giveUp)
{
    Reset();
    devices_ = DiscoverDevices(giveUp);
    if (devices_ == nullptr) {
        connected = false;
        return false;
    }
    char localAddress[16] = {};
    const int pass = GetValidIGDEx(devices_, &urls_, &description_, localAddress, giveUp);
    if (pass == 0 || urls_.controlURL == nullptr || description_.igd.first.controlurl[0] == '\0') {
        FreeUPNPUrls(&urls_);
        urls_ = UPNPUrls{};
        return false;
    }
    connected = pass == 1;
    std::memcpy(localAddress_, localAddress, sizeof localAddress_);
    return true;
}

bool UPnPGatewayClient::NeedGateway(bool rediscover, const GiveUpFlag* giveUp)
{
    if (urls_.controlURL != nullptr && !rediscover) return true;
    bool connected = false;
    return Discover(connected, giveUp) && connected;
}

bool UPnPGatewayClient::GetMappingEntry(uint32_t port, const char* protocol, MappingEntry& entry, bool rediscover,
                                        const GiveUpFlag* giveUp)
{
    entry = MappingEntry{};
    const std::string portText = std::to_string(port);
    const char* canonical = ProtoFix(protocol);
    if (canonical == nullptr) {
        std::fputs("invalid protocol\n", stderr);
        return false;
    }
    if (!NeedGateway(rediscover, giveUp) || GivenUp(giveUp)) return false;
    if (UPNP_GetSpecificPortMappingEntryEx(urls_.controlURL, description_.igd.first.servicetype, portText.c_str(),
                                           canonical, entry.fields, giveUp) != 0)
        return false;
    entry.exists = entry.fields.internalPort[0] != '\0';
    entry.enabled = entry.fields.enabled[0] != '0';
    return true;
}

bool UPnPGatewayClient::AddMappingAndTest(const char* address, const char* portText, const char* protocol,
                                          const char* description, const char* enabled, uint32_t lease,
                                          uint32_t& leaseUsed, const GiveUpFlag* giveUp)
{
    const char* control = urls_.controlURL;
    const char* service = description_.igd.first.servicetype;
    const std::string leaseText = std::to_string(lease);
    leaseUsed = lease;
    int answer = UPNP_AddPortMappingEx(control, service, portText, portText, address, description, protocol, enabled,
                                       leaseText.c_str(), giveUp);
    if (answer == kOnlyPermanentLeases && lease != 0) {
        leaseUsed = 0;
        answer = UPNP_AddPortMappingEx(control, service, portText, portText, address, description, protocol, enabled,
                                       "0", giveUp);
    }
    if (answer != 0) return false;
    SpecificEntry check;
    return UPNP_GetSpecificPortMappingEntryEx(control, service, portText, protocol, check, giveUp) == 0;
}

bool UPnPGatewayClient::AddMapping(const char* address, uint32_t port, const char* protocol, const char* description,
                                   bool enabled, uint32_t lease, uint32_t& leaseUsed, bool rediscover,
                                   const GiveUpFlag* giveUp)
{
    const std::string portText = std::to_string(port);
    const char* canonical = ProtoFix(protocol);
    if (canonical == nullptr) {
        std::fputs("protocol invalid\n", stderr);
        return false;
    }
    if (!NeedGateway(rediscover, giveUp) || GivenUp(giveUp)) return false;
    return AddMappingAndTest(address, portText.c_str(), canonical, description, enabled ? "1" : "0", lease, leaseUsed,
                             giveUp);
}

bool UPnPGatewayClient::RemoveMapping(const char* portText, const char* protocol, const GiveUpFlag* giveUp)
{
    SoapValues values;
    const SoapArguments arguments = {{"NewRemoteHost", ""}, {"NewExternalPort", portText}, {"NewProtocol", protocol}};
    return SendSoapAction(urls_.controlURL, description_.igd.first.servicetype, "DeletePortMapping", arguments, values,
                          giveUp) == 0;
}

bool UPnPGatewayClient::DeleteMapping(uint32_t port, const char* protocol, bool rediscover, const GiveUpFlag* giveUp)
{
    const std::string portText = std::to_string(port);
    const char* canonical = ProtoFix(protocol);
    if (canonical == nullptr) {
        std::fputs("protocol invalid\n", stderr);
        return false;
    }
    if (!NeedGateway(rediscover, giveUp)) return false;
    return RemoveMapping(portText.c_str(), canonical, giveUp);
}

bool UPnPGatewayClient::GetGenericEntry(uint32_t index, SoapValues& values, const GiveUpFlag* giveUp)
{
    if (!NeedGateway(false, giveUp)) return false;
    return SendSoapAction(urls_.controlURL, description_.igd.first.servicetype, "GetGenericPortMappingEntry",
                          {{"NewPortMappingIndex", std::to_string(index)}}, values, giveUp) == 0;
}

}  // namespace Corvalde::UPnP
