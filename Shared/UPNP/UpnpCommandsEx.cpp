// The SOAP commands of the port mapping over the sliced transport.
#include "UPNP/UpnpCommandsEx.h"

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Corvalde::UPnP {
namespace {

// Builds SOAP requests as text, sends them through HttpExchange and flattens the XML answer into
// name/value pairs. The two port-mapping calls check their pointers, list their arguments and hand
// over to SendSoapAction, which escapes the values, posts the envelope and turns transport, XML
// and gateway errors into one int. Expat drives three callbacks that share a ValueParser on the
// stack of ParseSoapValues. No state outlives a call, so the results live in the caller's
// SoapValues or SpecificEntry.
std::string EscapeXml(const std::string& text)
{
    std::string out;
    // One pass over the input, so the ampersand of an entity just written is not escaped a second
    // time.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Scratch state of one parse. leaf is true from a start tag until the next end tag, so it is still
// set at an end tag only when the element had no child.
struct ValueParser {
    SoapValues* values = nullptr;
    std::string name;
    std::string text;
    bool leaf = false;
};

// A child's start tag overwrites the parent's name and text, which is fine because a parent is not
// reported.
void XMLCALL StartValue(void* user, const XML_Char* name, const XML_Char**)
{
    auto* parser = static_cast<ValueParser*>(user);
    const char* colon = std::strrchr(name, ':');
    parser->name = colon != nullptr ? colon + 1 : name;
    parser->text.clear();
    parser->leaf = true;
}

// Clearing leaf keeps the enclosing elements out of the result: with b holding "x" inside a, the
// end of b stores (b, x) and the end of a stores nothing.
void XMLCALL EndValue(void* user, const XML_Char*)
{
    auto* parser = static_cast<ValueParser*>(user);
    if (parser->leaf) parser->values->emplace_back(parser->name, parser->text);
    parser->leaf = false;
}

void XMLCALL ValueText(void* user, const XML_Char* text, int length)
{
    auto* parser = static_cast<ValueParser*>(user);
    // Expat may deliver one element's text in several pieces, for instance around an entity, so
    // the pieces are appended.
    if (parser->leaf) parser->text.append(text, static_cast<std::size_t>(length));
}

// Copies value (when present) into a field, cut to its size less one.
void CopyCut(char* field, std::size_t size, const std::string* value)
{
    // Emptied first, so an absent value reads as an empty string.
    field[0] = '\0';
    if (value == nullptr) return;
    std::snprintf(field, size, "%.*s", static_cast<int>(size - 1), value->c_str());
}

// 0 stands for "no errorCode element"; text that is not a number also gives 0.
int ErrorCodeOf(const SoapValues& values)
{
    const std::string* code = FindSoapValue(values, "errorCode");
    return code != nullptr ? static_cast<int>(std::strtol(code->c_str(), nullptr, 10)) : 0;
}

}  // namespace

// The whole body goes in as the final piece, so a truncated document or an empty body fails. After
// a failure values may still hold the pairs read before the error.
bool ParseSoapValues(const char* body, std::size_t size, SoapValues& values)
{
    values.clear();
    XML_Parser expat = XML_ParserCreate(nullptr);
    if (expat == nullptr) return false;
    ValueParser parser;
    parser.values = &values;
    XML_SetUserData(expat, &parser);
    XML_SetElementHandler(expat, StartValue, EndValue);
    XML_SetCharacterDataHandler(expat, ValueText);
    const bool ok = XML_Parse(expat, body, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(expat);
    return ok;
}

// Returns the first match when a name occurs twice. The pointer refers into values and dies once
// that vector is changed.
const std::string* FindSoapValue(const SoapValues& values, const char* name)
{
    for (const auto& [key, value] : values)
        if (key == name) return &value;
    return nullptr;
}

int SendSoapAction(const char* controlUrl, const char* serviceType, const char* action, const SoapArguments& arguments,
                   SoapValues& values, const GiveUpFlag* giveUp)
{
    values.clear();
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    body += std::string(action) + " xmlns:u=\"" + EscapeXml(serviceType) + "\">";
    // Values are escaped, but argument names and the action go in as they are, so they must be
    // valid XML names.
    for (const auto& [name, value] : arguments) body += std::string("<") + name + ">" + EscapeXml(value) + "</" + name + ">";
    body += std::string("</u:") + action + "></s:Body></s:Envelope>\r\n";
    const std::string headers = std::string("Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"") +
                                serviceType + "#" + action + "\"\r\n";
    HttpAnswer answer;
    if (!HttpExchange(controlUrl, "POST", headers, body, kSoapAnswerLimit, answer, giveUp)) return kSoapTransportFailed;
    // An answer that is not well-formed XML counts as a transport failure, whatever its HTTP
    // status.
    if (!ParseSoapValues(answer.body.data(), answer.body.size(), values)) return kSoapTransportFailed;
    // The errorCode outranks the HTTP status: a 500 answer carrying errorCode 725 returns 725,
    // which lets a caller tell the lease refusal from other failures.
    const int code = ErrorCodeOf(values);
    // A failed HTTP status without an errorCode is still a failure.
    if (code == 0 && answer.status != 200) return -1;
    return code;
}

// The result points to a static string, so it needs no freeing and stays valid after protocol is
// gone.
const char* ProtoFix(const char* protocol)
{
    static const char* const kProtocols[] = {"TCP", "UDP"};
    if (protocol == nullptr) return nullptr;
    for (const char* canonical : kProtocols) {
        bool same = true;
        // Stops at the first mismatch, so a string shorter than three letters is not read past its
        // terminator. For "tcp", 'T' - 'A' + 'a' gives 't', and the match returns "TCP".
        for (int i = 0; i < 3 && same; ++i)
            same = protocol[i] == canonical[i] || protocol[i] == canonical[i] - 'A' + 'a';
        if (same && protocol[3] == '\0') return canonical;
    }
    return nullptr;
}

int UPNP_AddPortMappingEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                          const char* internalPort, const char* internalClient, const char* description,
                          const char* protocol, const char* enabled, const char* lease, const GiveUpFlag* giveUp)
{
    if (externalPort == nullptr || internalPort == nullptr || internalClient == nullptr || protocol == nullptr ||
        enabled == nullptr || lease == nullptr) {
        std::fputs("invalid arguments\n", stderr);
        return -2;
    }
    // UPnP expects the arguments in the order in which the service defines them, so keep this
    // order. An empty remote host means any remote host.
    const SoapArguments arguments = {{"NewRemoteHost", ""},
                                     {"NewExternalPort", externalPort},
                                     {"NewProtocol", protocol},
                                     {"NewInternalPort", internalPort},
                                     {"NewInternalClient", internalClient},
                                     {"NewEnabled", enabled},
                                     {"NewPortMappingDescription", description != nullptr ? description : "libminiupnpc"},
                                     {"NewLeaseDuration", lease}};
    SoapValues values;
    return SendSoapAction(controlUrl, serviceType, "AddPortMapping", arguments, values, giveUp);
}

int UPNP_GetSpecificPortMappingEntryEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                                       const char* protocol, SpecificEntry& entry, const GiveUpFlag* giveUp)
{
    // Cleared before the checks, so no failure leaves data of an earlier query in entry.
    entry = SpecificEntry{};
    if (externalPort == nullptr || protocol == nullptr) {
        std::fputs("Wrong arguments\n", stderr);
        return -2;
    }
    const SoapArguments arguments = {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}};
    SoapValues values;
    const int code = SendSoapAction(controlUrl, serviceType, "GetSpecificPortMappingEntry", arguments, values, giveUp);
    if (code == kSoapTransportFailed) return code;
    const std::string* client = FindSoapValue(values, "NewInternalClient");
    CopyCut(entry.internalClient, sizeof entry.internalClient, client);
    CopyCut(entry.internalPort, sizeof entry.internalPort, FindSoapValue(values, "NewInternalPort"));
    CopyCut(entry.enabled, sizeof entry.enabled, FindSoapValue(values, "NewEnabled"));
    CopyCut(entry.description, sizeof entry.description, FindSoapValue(values, "NewPortMappingDescription"));
    CopyCut(entry.lease, sizeof entry.lease, FindSoapValue(values, "NewLeaseDuration"));
    // An internal client in the answer decides for success even beside a non-zero code. Without
    // one, a code of 0 becomes -1, so an empty answer is not taken for an entry.
    if (client != nullptr) return 0;
    return code != 0 ? code : -1;
}

}  // namespace Corvalde::UPnP
