// The user that owns the other end of a connected loopback TCP socket.
//
// The kernel's socket table is asked for the socket whose local address is
// our peer's and whose remote address is ours: first through the
// socket-diagnostics netlink interface, then through /proc/net/tcp. A
// half-open or closing entry (a connection still in the listener's queue,
// or one in TIME_WAIT) has no owner in the diagnostics answer, so the
// table is read for it instead.
#pragma once

#include <cstdint>

namespace Corvalde::Platform {

// One end of an IPv4 TCP connection: the address in network byte order,
// the port in host order.
struct TcpEnd {
    uint32_t address;
    uint16_t port;
};

// The owner of the socket at the other end of `socket` (a connected IPv4
// TCP socket). False when the ends cannot be read or no entry is found.
bool FindLoopbackPeerUser(int socket, uint32_t& uid);

// The two look-ups, for tests: `peer` is the other end, `local` ours.
bool FindPeerUserByDiag(const TcpEnd& peer, const TcpEnd& local, uint32_t& uid);
// Over the text of /proc/net/tcp.
bool FindPeerUserInTcpTable(const char* table, const TcpEnd& peer, const TcpEnd& local, uint32_t& uid);

}  // namespace Corvalde::Platform
