// The glue over the connection layer that the BitTorrent code, the HTTP GET
// client and the session set-up call. Addresses are IPv4 in network byte
// order; ports are in host order unless they sit in a socket address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Conn.h"

namespace Corvalde::Downloader {

using NetConnHandle = Net::Conn::Handle;

// Starts the layer; always 1.
int NetConnInit();
// 0 when the name does not resolve.
uint32_t NetConnResolve(const char* host);
// Copies the remote and local addresses while the connection has a socket;
// otherwise leaves out untouched.
void NetConnGetAddresses(NetConnHandle handle, Net::Conn::AddressPair& out);
void NetConnMakeAddress(uint32_t address, uint16_t port, Net::Address& out);
// 0 for address 0: on Linux 0.0.0.0 reaches this machine. Without options
// the calling thread's defaults apply (no time-out, paced).
NetConnHandle NetConnConnect(uint32_t address, uint16_t port, Net::Conn::ConnCallback callback, void* user,
                             const void* firstData, uint32_t firstLength,
                             std::optional<Net::Conn::ConnectOptions> options = std::nullopt);
// True for a stale handle or a connection without a socket.
bool NetConnIsClosed(NetConnHandle handle);
void NetConnClose(NetConnHandle handle);
void NetConnSend(NetConnHandle handle, const void* data, uint32_t length);
bool NetConnListen(uint16_t port, Net::Conn::ConnCallback callback, void* user, bool reuse);
// Opens or idles the port's existing listener.
bool NetConnSetListening(uint16_t port, bool active, bool reuse);
// The address; the port in host order into *port when given.
uint32_t NetConnAddressParts(const Net::Address& address, uint16_t* port);
// "a.b.c.d:port" into buffer (cut to size); returns buffer.
char* NetConnAddressText(const Net::Address& address, char* buffer, std::size_t size);

}  // namespace Corvalde::Downloader
