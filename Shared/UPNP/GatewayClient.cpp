// The gateway client of one mapping step.
//
// 1. Discovery sends the SSDP searches itself and waits for answers in
//    slices of 200 ms until a device has answered and a slice passed
//    quietly, 5000 ms have passed or the give-up flag is set. The
//    library's own search waits at least a second per call whatever delay
//    it is given, which a give-up flag could not cut short.
// 2. Every operation that needs the gateway discovers it first when no
//    control URL is known yet (or when asked to), and fails without one.
// 3. An added entry is read back before it counts as added.
#include "UPNP/GatewayClient.h"

#include <arpa/inet.h>
#include <miniupnpc/upnpdev.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>

namespace Corvalde::UPnP {
namespace {

constexpr uint32_t kDiscoveryMs = 5000;
constexpr const char* kSearchTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        "urn:schemas-upnp-org:service:WANIPConnection:1",
                                        "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"};

const char* gDescriptionUrlForTesting = nullptr;

// A device record as the library would make it, freed by freeUPNPDevlist.
UPNPDev* MakeDevice(const std::string& url, const std::string& st, const std::string& usn, UPNPDev* next)
{
    // The three extra bytes are the terminators. All texts are packed behind the record in the
    // same allocation, so they are released together with it.
    const std::size_t size = url.size() + st.size() + usn.size() + 3;
    auto* device = static_cast<UPNPDev*>(std::calloc(1, sizeof(UPNPDev) + size));
    // Without memory this device is dropped and the list found so far stays intact.
    if (device == nullptr) return next;
    char* at = device->buffer;
    for (auto [field, text] : {std::pair{&device->descURL, &url}, {&device->st, &st}, {&device->usn, &usn}}) {
        std::memcpy(at, text->c_str(), text->size() + 1);
        *field = at;
        at += text->size() + 1;
    }
    device->pNext = next;
    return device;
}

// Value of an SSDP header line (case-insensitive name), or empty.
std::string SsdpHeader(const std::string& answer, const char* name)
{
    const std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < answer.size();) {
        std::size_t end = answer.find("\r\n", at);
        if (end == std::string::npos) end = answer.size();
        // The length test comes first so that the colon is looked for inside this line only. For
        // "ST: upnp:rootdevice" the name length is 2 and the character at offset 2 must be the
        // colon, so a longer header name that merely starts with the same letters does not match.
        if (end - at > length && answer[at + length] == ':' && strncasecmp(answer.c_str() + at, name, length) == 0) {
            std::size_t from = at + length + 1;
            while (from < end && answer[from] == ' ') ++from;
            return answer.substr(from, end - from);
        }
        // Steps over the line break. After a last line without one, this lands past the end of the
        // answer and ends the loop.
        at = end + 2;
    }
    return {};
}

UPNPDev* DiscoverDevices(const GiveUpFlag* giveUp)
{
    if (gDescriptionUrlForTesting != nullptr) return MakeDevice(gDescriptionUrlForTesting, "", "", nullptr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const unsigned char ttl = 2;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    // All searches leave through the same socket, so the one loop below collects the answers to
    // every type.
    for (const char* type : kSearchTypes) {
        const std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") + type +
                                   "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
        ::sendto(fd, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
    UPNPDev* devices = nullptr;
    const auto start = std::chrono::steady_clock::now();
    // The flag is looked at once per slice, so giving up takes effect after about one slice at
    // most. The steady clock keeps the limit independent of changes to the system time.
    while (!GivenUp(giveUp) && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kDiscoveryMs)) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(kWaitSliceMs));
        if (ready < 0 && errno != EINTR) break;
        // A poll interrupted by a signal returns -1 with EINTR and is handled here like a quiet
        // slice.
        if (ready <= 0) {
            // A quiet slice after the first answers: everyone near has spoken.
            if (devices != nullptr) break;
            continue;
        }
        char buffer[2048];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        const std::string answer(buffer, static_cast<std::size_t>(got));
        const std::string location = SsdpHeader(answer, "LOCATION");
        if (location.empty() || location.size() > 512) continue;
        bool known = false;
        // A device may answer several of the search types with the same location, so each
        // description URL is listed once. New devices go to the front, which makes the latest
        // answer the first one GetValidIGDEx tries.
        for (UPNPDev* d = devices; d != nullptr && !known; d = d->pNext) known = location == d->descURL;
        if (!known) devices = MakeDevice(location, SsdpHeader(answer, "ST"), SsdpHeader(answer, "USN"), devices);
    }
    ::close(fd);
    // Giving up discards even devices already found, so the caller sees the same null as when
    // nobody answered.
    if (GivenUp(giveUp) && devices != nullptr) {
        freeUPNPDevlist(devices);
        return nullptr;
    }
    return devices;
}

}  // namespace

void SetDescriptionUrlForTesting(const char* descriptionUrl) { gDescriptionUrlForTesting = descriptionUrl; }

UPnPGatewayClient::UPnPGatewayClient() = default;

UPnPGatewayClient::~UPnPGatewayClient() { Reset(); }

void UPnPGatewayClient::Reset()
{
    // The strings must be freed before the struct is cleared, or their pointers would be lost.
    // Clearing everything makes a second Reset harmless, and the null controlURL is what tells
    // NeedGateway that no gateway is known.
    FreeUPNPUrls(&urls_);
    urls_ = UPNPUrls{};
    if (devices_ != nullptr) freeUPNPDevlist(devices_);
    devices_ = nullptr;
    description_ = IgdDescription{};
}

bool UPnPGatewayClient::Discover(bool& connected, const GiveUpFlag* giveUp)
{
    // Starting from nothing means a failed discovery cannot leave an earlier gateway in use.
    Reset();
    devices_ = DiscoverDevices(giveUp);
    if (devices_ == nullptr) {
        connected = false;
        return false;
    }
    char localAddress[16] = {};
    const int pass = GetValidIGDEx(devices_, &urls_, &description_, localAddress, giveUp);
    // A device chosen in pass 3 need not offer a connection service, and without its control URL
    // no mapping action can be sent. Clearing the URLs makes the next operation discover again.
    if (pass == 0 || urls_.controlURL == nullptr || description_.igd.first.controlurl[0] == '\0') {
        FreeUPNPUrls(&urls_);
        urls_ = UPNPUrls{};
        return false;
    }
    // Passes 2 and 3 also return true and keep their URLs; only connected tells them apart from a
    // connected gateway.
    connected = pass == 1;
    std::memcpy(localAddress_, localAddress, sizeof localAddress_);
    return true;
}

// Makes sure urls_ can be used before a request is built from it. A control URL already held is
// taken as it is, without a new status query; a fresh discovery must also end in a connected
// gateway.
bool UPnPGatewayClient::NeedGateway(bool rediscover, const GiveUpFlag* giveUp)
{
    if (urls_.controlURL != nullptr && !rediscover) return true;
    bool connected = false;
    return Discover(connected, giveUp) && connected;
}

bool UPnPGatewayClient::GetMappingEntry(uint32_t port, const char* protocol, MappingEntry& entry, bool rediscover,
                                        const GiveUpFlag* giveUp)
{
    // Cleared before anything can fail, so a false return never leaves the data of an earlier call
    // in entry.
    entry = MappingEntry{};
    const std::string portText = std::to_string(port);
    const char* canonical = ProtoFix(protocol);
    // The protocol is checked before the network is touched, so a bad one costs no discovery.
    if (canonical == nullptr) {
        std::fputs("invalid protocol\n", stderr);
        return false;
    }
    // The second test catches a flag set while discovery was running, before another request goes
    // out.
    if (!NeedGateway(rediscover, giveUp) || GivenUp(giveUp)) return false;
    if (UPNP_GetSpecificPortMappingEntryEx(urls_.controlURL, description_.igd.first.servicetype, portText.c_str(),
                                           canonical, entry.fields, giveUp) != 0)
        return false;
    // True from this method means the gateway answered; whether there is a mapping is told by
    // exists, which needs an internal port in the answer.
    entry.exists = entry.fields.internalPort[0] != '\0';
    entry.enabled = entry.fields.enabled[0] != '0';
    return true;
}

bool UPnPGatewayClient::AddMappingAndTest(const char* address, const char* portText, const char* protocol,
                                          const char* description, const char* enabled, uint32_t lease,
                                          uint32_t& leaseUsed, const GiveUpFlag* giveUp)
{
    // Used without a check: the caller must have passed NeedGateway first.
    const char* control = urls_.controlURL;
    const char* service = description_.igd.first.servicetype;
    const std::string leaseText = std::to_string(lease);
    leaseUsed = lease;
    // The same port text is passed twice, so the external and the internal port are equal.
    int answer = UPNP_AddPortMappingEx(control, service, portText, portText, address, description, protocol, enabled,
                                       leaseText.c_str(), giveUp);
    // A lease of 3600 refused for this reason is tried once more as "0", and leaseUsed becomes 0.
    // A lease that was 0 already is not repeated, since the request would be the same, and other
    // errors are not retried.
    if (answer == kOnlyPermanentLeases && lease != 0) {
        leaseUsed = 0;
        answer = UPNP_AddPortMappingEx(control, service, portText, portText, address, description, protocol, enabled,
                                       "0", giveUp);
    }
    if (answer != 0) return false;
    SpecificEntry check;
    // Only the success of the read-back counts; the fields in check are not compared with what was
    // sent.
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
    // Zero is the success code of SendSoapAction. The values it fills in are not needed for a
    // deletion.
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
    // Never asks for rediscovery, so a walk over index 0, 1, 2 and so on keeps using the gateway
    // already known.
    if (!NeedGateway(false, giveUp)) return false;
    // Any nonzero result gives false, so the end of the table and a failed request look the same
    // to the caller.
    return SendSoapAction(urls_.controlURL, description_.igd.first.servicetype, "GetGenericPortMappingEntry",
                          {{"NewPortMappingIndex", std::to_string(index)}}, values, giveUp) == 0;
}

}  // namespace Corvalde::UPnP
