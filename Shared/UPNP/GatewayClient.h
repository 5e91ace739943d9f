// The gateway client of one mapping step: discovery, the choice of the
// gateway among the devices found, its description record, and the mapping
// operations on its connection service.
#pragma once

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <cstddef>
#include <cstdint>

#include "UPNP/UpnpCommandsEx.h"

namespace Corvalde::UPnP {

constexpr std::size_t kDeviceTextSize = 256;

// The six texts of a device, in this order in both halves of the record.
enum DeviceText { kDeviceType, kFriendlyName, kModelName, kModelNumber, kManufacturer, kManufacturerUrl, kDeviceTexts };

// The library's IGD record, then the root device's texts as kept and as
// being read.
struct IgdDescription {
    IGDdatas igd;
    char kept[kDeviceTexts][kDeviceTextSize];
    char reading[kDeviceTexts][kDeviceTextSize];
};

// Parses a device description into record (cleared first by the caller).
// False when the text is not well-formed XML; what was read until then stays.
bool ParseRootDescEx(const char* buffer, std::size_t size, IgdDescription& record);

// Handlers of the parser, over the record; level counts open elements.
void IGDStartElementEx(IgdDescription& record, const char* name);
void IGDDataEx(IgdDescription& record, const char* text, std::size_t length);
void IGDEndElementEx(IgdDescription& record, const char* name);

// True for the device and connection service types we can drive (IGD
// version 1 and 2).
bool IsGatewayDeviceType(const char* type);
bool IsConnectionServiceType(const char* type);

// True when a parsed description is a candidate in that pass (1 to 3):
// a gateway with the common-interface service, or in pass 3 any device.
bool DescriptionQualifies(const IgdDescription& record, int pass);

// Chooses the gateway among devices: 1 a connected gateway, 2 one that is
// not connected, 3 some UPnP device, 0 none (or given up). urls and record
// hold the choice; localAddress (16 bytes) the address that reached it.
int GetValidIGDEx(UPNPDev* devices, UPNPUrls* urls, IgdDescription* record, char* localAddress,
                  const GiveUpFlag* giveUp);

// Replaces SSDP discovery with one device at descriptionUrl (null restores
// discovery); the text must outlive its installation.
void SetDescriptionUrlForTesting(const char* descriptionUrl);

// One entry as GetMappingEntry read it.
struct MappingEntry {
    bool exists = false;
    bool enabled = false;
    SpecificEntry fields;
};

class UPnPGatewayClient {
 public:
    UPnPGatewayClient();
    ~UPnPGatewayClient();
    UPnPGatewayClient(const UPnPGatewayClient&) = delete;
    UPnPGatewayClient& operator=(const UPnPGatewayClient&) = delete;

    bool Discover(bool& connected, const GiveUpFlag* giveUp);
    bool GetMappingEntry(uint32_t port, const char* protocol, MappingEntry& entry, bool rediscover,
                         const GiveUpFlag* giveUp);
    // The lease in seconds; a gateway that takes only permanent leases gets
    // 0, and leaseUsed says which was taken.
    bool AddMapping(const char* address, uint32_t port, const char* protocol, const char* description, bool enabled,
                    uint32_t lease, uint32_t& leaseUsed, bool rediscover, const GiveUpFlag* giveUp);
    bool DeleteMapping(uint32_t port, const char* protocol, bool rediscover, const GiveUpFlag* giveUp);
    // Entry index of the gateway's table, for listing; false past the end.
    bool GetGenericEntry(uint32_t index, SoapValues& values, const GiveUpFlag* giveUp);
    void Reset();

    const IgdDescription& description() const { return description_; }
    const char* localAddress() const { return localAddress_; }

 private:
    bool NeedGateway(bool rediscover, const GiveUpFlag* giveUp);
    bool AddMappingAndTest(const char* address, const char* portText, const char* protocol, const char* description,
                           const char* enabled, uint32_t lease, uint32_t& leaseUsed, const GiveUpFlag* giveUp);
    bool RemoveMapping(const char* portText, const char* protocol, const GiveUpFlag* giveUp);

    UPNPDev* devices_ = nullptr;
    UPNPUrls urls_{};
    IgdDescription description_{};
    char localAddress_[16] = {};
};

}  // namespace Corvalde::UPnP
