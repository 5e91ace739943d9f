// The HTTP/1.1 exchange under the description fetch and the SOAP requests.
//
// 1. One request per connection ("Connection: close") to a numeric IPv4
//    URL; no name is looked up, so nothing here can block in a resolver.
// 2. The socket is non-blocking and every wait is a poll of at most 200 ms;
//    between two waits the give-up flag is read, so a raised flag ends the
//    exchange within about that time. Without a flag the exchange still
//    ends after kExchangeLimitMs.
// 3. An answer body longer than the caller's limit fails the exchange:
//    a gateway cannot make us hold more than we asked for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvalde::UPnP {

// Set by another thread to abandon a mapping step.
using GiveUpFlag = std::atomic<uint32_t>;

constexpr uint32_t kWaitSliceMs = 200;
constexpr uint32_t kExchangeLimitMs = 10000;
constexpr std::size_t kDescriptionLimit = 64 * 1024;
constexpr std::size_t kSoapAnswerLimit = 4096;

struct HttpAnswer {
    int32_t status = 0;
    std::string body;
    char localAddress[16] = {};  // the address our end of the connection had
};

// True when the flag is set; writes "user break" once for the caller.
bool GivenUp(const GiveUpFlag* giveUp);

// Sends method to url with the extra header lines and body and reads the
// answer. False on a bad URL, a failed connection, a time-out, a raised
// flag, a malformed answer or a body over limit.
bool HttpExchange(const char* url, const char* method, const std::string& extraHeaders, const std::string& body,
                  std::size_t limit, HttpAnswer& answer, const GiveUpFlag* giveUp);

}  // namespace Corvalde::UPnP
