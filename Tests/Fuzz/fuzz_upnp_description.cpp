// A gateway's device description from the network: the parser stays inside
// its fixed fields, and the gateway choice builds control URLs from
// whatever it kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UPNP/GatewayClient.h"

namespace UP = Corvalde::UPnP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* record = new UP::IgdDescription{};
    UP::ParseRootDescEx(reinterpret_cast<const char*>(data), size, *record);
    for (int i = 0; i < UP::kDeviceTexts; ++i)
        if (std::memchr(record->kept[i], '\0', UP::kDeviceTextSize) == nullptr) std::abort();
    for (int pass = 1; pass <= 3; ++pass) {
        if (!UP::DescriptionQualifies(*record, pass)) continue;
        UPNPUrls urls{};
        GetUPNPUrls(&urls, &record->igd, "http://192.0.2.1:5000/rootDesc.xml", 0);
        FreeUPNPUrls(&urls);
        break;
    }
    delete record;
    return 0;
}
