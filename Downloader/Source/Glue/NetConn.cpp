/*
 * Adapts the callers' plain IPv4 values to the connection layer and keeps no state of its own. An
 * address travels as four bytes inside a uint32_t, already in wire order, so memcpy moves it and
 * no function swaps it. Only the port is converted, with htons on the way into a socket address
 * and ntohs on the way out. Zero doubles as the failure value for addresses and handles, so a
 * failed NetConnResolve can go straight into NetConnConnect, which then returns 0 too.
 */
#include "NetConn.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace Corvalde::Downloader {

namespace Conn = Net::Conn;

int NetConnInit()
{
    Conn::Init();
    return 1;
}

uint32_t NetConnResolve(const char* host)
{
    Net::Address address{};
    if (host == nullptr || *host == '\0' || !Net::ResolveIPv4(host, address)) return 0;
    uint32_t value;
    std::memcpy(&value, address.addr, sizeof value);
    return value;
}

void NetConnGetAddresses(NetConnHandle handle, Conn::AddressPair& out)
{
    uint32_t state;
    bool hasSocket;
    Conn::AddressPair pair;
    // hasSocket is uninitialised until GetRecordInfo succeeds, so that call must stay first in the
    // condition.
    if (Conn::GetRecordInfo(handle, state, hasSocket, &pair) && hasSocket) out = pair;
}

void NetConnMakeAddress(uint32_t address, uint16_t port, Net::Address& out)
{
    std::memset(&out, 0, sizeof out);
    out.length = uint8_t(sizeof out);
    out.family = Net::kFamilyIPv4;
    out.port = htons(port);
    std::memcpy(out.addr, &address, sizeof out.addr);
}

NetConnHandle NetConnConnect(uint32_t address, uint16_t port, Conn::ConnCallback callback, void* user,
                             const void* firstData, uint32_t firstLength,
                             std::optional<Conn::ConnectOptions> options)
{
    if (address == 0) return 0;
    Net::Address remote;
    NetConnMakeAddress(address, port, remote);
    return Conn::Connect(remote, callback, user, firstData, firstLength, options);
}

bool NetConnIsClosed(NetConnHandle handle)
{
    uint32_t state;
    bool hasSocket;
    return !Conn::GetRecordInfo(handle, state, hasSocket, nullptr) || !hasSocket;
}

void NetConnClose(NetConnHandle handle)
{
    Conn::Close(handle);
}

void NetConnSend(NetConnHandle handle, const void* data, uint32_t length)
{
    Conn::Send(handle, data, length);
}

bool NetConnListen(uint16_t port, Conn::ConnCallback callback, void* user, bool reuse)
{
    return Conn::Listen(port, callback, user, true, reuse);
}

bool NetConnSetListening(uint16_t port, bool active, bool reuse)
{
    return Conn::Listen(port, nullptr, nullptr, active, reuse);
}

uint32_t NetConnAddressParts(const Net::Address& address, uint16_t* port)
{
    if (port != nullptr) *port = ntohs(address.port);
    uint32_t value;
    std::memcpy(&value, address.addr, sizeof value);
    return value;
}

char* NetConnAddressText(const Net::Address& address, char* buffer, std::size_t size)
{
    if (size == 0) return buffer;
    std::snprintf(buffer, size, "%u.%u.%u.%u:%u", address.addr[0], address.addr[1], address.addr[2],
                  address.addr[3], unsigned(ntohs(address.port)));
    return buffer;
}

}  // namespace Corvalde::Downloader
