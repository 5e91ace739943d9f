// The SOAP commands of the port mapping: the two that carry the entry's
// enabled state, the generic action they are built on, and the protocol
// check. Every request goes through the sliced transport.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "UPNP/UpnpTransport.h"

namespace Corvalde::UPnP {

// Answer of a transport failure (no answer, time-out, give-up, too long).
constexpr int kSoapTransportFailed = -3;
// The gateway takes only permanent leases.
constexpr int kOnlyPermanentLeases = 725;

using SoapArguments = std::vector<std::pair<const char*, std::string>>;
using SoapValues = std::vector<std::pair<std::string, std::string>>;

// Sends action of serviceType to controlUrl and parses the answer's
// name/value pairs. 0, the answer's errorCode, or kSoapTransportFailed.
int SendSoapAction(const char* controlUrl, const char* serviceType, const char* action, const SoapArguments& arguments,
                   SoapValues& values, const GiveUpFlag* giveUp);

// Value of name in values, or null.
const std::string* FindSoapValue(const SoapValues& values, const char* name);

// Parses an answer body into leaf-element name/value pairs (names without
// their namespace prefix); false when it is not well-formed XML.
bool ParseSoapValues(const char* body, std::size_t size, SoapValues& values);

// "TCP" or "UDP" for those three letters in either case, else null.
const char* ProtoFix(const char* protocol);

// AddPortMapping with an empty remote host. lease is the lease duration in
// seconds as text. -2 without sending when an argument is missing.
int UPNP_AddPortMappingEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                          const char* internalPort, const char* internalClient, const char* description,
                          const char* protocol, const char* enabled, const char* lease, const GiveUpFlag* giveUp);

// What GetSpecificPortMappingEntry tells of one entry, cut to the fields.
struct SpecificEntry {
    char internalClient[16] = {};
    char internalPort[6] = {};
    char enabled[6] = {};
    char description[256] = {};
    char lease[11] = {};
};

// 0 when the answer names an internal client, its errorCode, -1 otherwise;
// -2 without sending when the port or protocol is missing.
int UPNP_GetSpecificPortMappingEntryEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                                       const char* protocol, SpecificEntry& entry, const GiveUpFlag* giveUp);

}  // namespace Corvalde::UPnP
