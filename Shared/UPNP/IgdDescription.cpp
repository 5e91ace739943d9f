// The gateway's device description and the choice of the gateway.
//
// 1. The parser keeps the URL base, the common-interface service and the
//    last connection service (IGD version 1 or 2) in the library's record,
//    so the library can build the control URLs from it.
// 2. Only the root device's own elements fill the device texts; a nested
//    device (a WANDevice and its children) never replaces them.
// 3. The text of an element is gathered whole and trimmed before it is
//    stored, since expat may deliver it in pieces; each field keeps at most
//    its size less one.
// 4. The choice runs three passes over the devices found: a connected
//    gateway, then any gateway, then any device.
#include <expat.h>

#include <cstring>
#include <string>

#include "UPNP/GatewayClient.h"

namespace Corvalde::UPnP {
namespace {

constexpr const char* kCommonInterface = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
constexpr const char* kDeviceTextNames[kDeviceTexts] = {"deviceType",   "friendlyName", "modelName",
                                                        "modelNumber",  "manufacturer", "manufacturerURL"};

struct ParserState {
    IgdDescription* record = nullptr;
    std::string text;
    bool leaf = false;
};

void Store(char* field, std::size_t size, const char* text, std::size_t length)
{
    if (length > size - 1) length = size - 1;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

void XMLCALL Start(void* user, const XML_Char* name, const XML_Char**)
{
    auto* state = static_cast<ParserState*>(user);
    IGDStartElementEx(*state->record, name);
    state->text.clear();
    state->leaf = true;
}

void XMLCALL End(void* user, const XML_Char* name)
{
    auto* state = static_cast<ParserState*>(user);
    if (state->leaf) {
        const std::size_t first = state->text.find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const std::size_t last = state->text.find_last_not_of(" \t\r\n");
            IGDDataEx(*state->record, state->text.data() + first, last - first + 1);
        }
    }
    state->leaf = false;
    IGDEndElementEx(*state->record, name);
}

void XMLCALL Text(void* user, const XML_Char* text, int length)
{
    auto* state = static_cast<ParserState*>(user);
    // A description has no business holding long texts; every field is far smaller.
    if (state->leaf && state->text.size() < 4096) state->text.append(text, static_cast<std::size_t>(length));
}

}  // namespace

bool IsGatewayDeviceType(const char* type)
{
    return std::strcmp(type, "urn:schemas-upnp-org:device:InternetGatewayDevice:1") == 0 ||
           std::strcmp(type, "urn:schemas-upnp-org:device:InternetGatewayDevice:2") == 0;
}

bool IsConnectionServiceType(const char* type)
{
    return std::strcmp(type, "urn:schemas-upnp-org:service:WANIPConnection:1") == 0 ||
           std::strcmp(type, "urn:schemas-upnp-org:service:WANIPConnection:2") == 0 ||
           std::strcmp(type, "urn:schemas-upnp-org:service:WANPPPConnection:1") == 0;
}

void IGDStartElementEx(IgdDescription& record, const char* name)
{
    IGDdatas& igd = record.igd;
    Store(igd.cureltname, sizeof igd.cureltname, name, std::strlen(name));
    ++igd.level;
    if (std::strcmp(name, "service") == 0) igd.tmp = IGDdatas_service{};
    if (std::strcmp(name, "device") == 0 && igd.level == 2) std::memset(record.reading, 0, sizeof record.reading);
}

void IGDDataEx(IgdDescription& record, const char* text, std::size_t length)
{
    IGDdatas& igd = record.igd;
    const char* element = igd.cureltname;
    char* field = nullptr;
    std::size_t size = MINIUPNPC_URL_MAXSIZE;
    if (std::strcmp(element, "URLBase") == 0) field = igd.urlbase;
    else if (std::strcmp(element, "serviceType") == 0) field = igd.tmp.servicetype;
    else if (std::strcmp(element, "controlURL") == 0) field = igd.tmp.controlurl;
    else if (std::strcmp(element, "eventSubURL") == 0) field = igd.tmp.eventsuburl;
    else if (std::strcmp(element, "SCPDURL") == 0) field = igd.tmp.scpdurl;
    else if (igd.level == 3) {
        for (int i = 0; i < kDeviceTexts; ++i)
            if (std::strcmp(element, kDeviceTextNames[i]) == 0) {
                field = record.reading[i];
                size = kDeviceTextSize;
            }
    }
    if (field != nullptr) Store(field, size, text, length);
}

void IGDEndElementEx(IgdDescription& record, const char* name)
{
    IGDdatas& igd = record.igd;
    if (std::strcmp(name, "service") == 0) {
        if (std::strcmp(igd.tmp.servicetype, kCommonInterface) == 0) igd.CIF = igd.tmp;
        else if (IsConnectionServiceType(igd.tmp.servicetype)) igd.first = igd.tmp;
    } else if (std::strcmp(name, "device") == 0 && igd.level == 2 && IsGatewayDeviceType(record.reading[kDeviceType])) {
        std::memcpy(record.kept, record.reading, sizeof record.kept);
    }
    // The element is closed: text that follows belongs to its parent.
    igd.cureltname[0] = '\0';
    --igd.level;
}

bool ParseRootDescEx(const char* buffer, std::size_t size, IgdDescription& record)
{
    XML_Parser expat = XML_ParserCreate(nullptr);
    if (expat == nullptr) return false;
    ParserState state;
    state.record = &record;
    XML_SetUserData(expat, &state);
    XML_SetElementHandler(expat, Start, End);
    XML_SetCharacterDataHandler(expat, Text);
    const bool ok = XML_Parse(expat, buffer, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(expat);
    return ok;
}

namespace {

bool IsConnected(const UPNPUrls& urls, const IgdDescription& record, const GiveUpFlag* giveUp)
{
    SoapValues values;
    if (SendSoapAction(urls.controlURL, record.igd.first.servicetype, "GetStatusInfo", {}, values, giveUp) != 0)
        return false;
    const std::string* status = FindSoapValue(values, "NewConnectionStatus");
    return status != nullptr && *status == "Connected";
}

}  // namespace

bool DescriptionQualifies(const IgdDescription& record, int pass)
{
    return std::strcmp(record.igd.CIF.servicetype, kCommonInterface) == 0 || pass == 3;
}

int GetValidIGDEx(UPNPDev* devices, UPNPUrls* urls, IgdDescription* record, char* localAddress,
                  const GiveUpFlag* giveUp)
{
    for (int pass = 1; pass <= 3; ++pass) {
        for (UPNPDev* device = devices; device != nullptr; device = device->pNext) {
            if (GivenUp(giveUp)) return 0;
            HttpAnswer answer;
            if (!HttpExchange(device->descURL, "GET", {}, {}, kDescriptionLimit, answer, giveUp) ||
                answer.status != 200)
                continue;
            std::memcpy(localAddress, answer.localAddress, sizeof answer.localAddress);
            *record = IgdDescription{};
            FreeUPNPUrls(urls);
            *urls = UPNPUrls{};
            ParseRootDescEx(answer.body.data(), answer.body.size(), *record);
            if (DescriptionQualifies(*record, pass)) {
                GetUPNPUrls(urls, &record->igd, device->descURL, device->scope_id);
                if (pass > 1) return pass;
                if (record->igd.first.controlurl[0] != '\0' && IsConnected(*urls, *record, giveUp)) return 1;
                FreeUPNPUrls(urls);
                *urls = UPNPUrls{};
            }
            *record = IgdDescription{};
        }
    }
    return 0;
}

}  // namespace Corvalde::UPnP
