// The owner of a loopback peer: socket diagnostics, then /proc/net/tcp.
#include "Platform/LoopbackPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace Corvalde::Platform {
namespace {

constexpr const char* kTcpTable = "/proc/net/tcp";

// Entries whose owner the diagnostics answer leaves 0: request and
// time-wait sockets.
bool HasNoOwner(uint8_t state) { return state == TCP_SYN_RECV || state == TCP_TIME_WAIT || state == 12; }

// Reads the remote end when peer is true, else our own. The address stays in network order while
// the port becomes host order, the form that both look-ups expect. A socket that is not AF_INET
// fails.
bool ReadEnd(int socket, bool peer, TcpEnd& end)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    const int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&sin), &length)
                        : getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length);
    if (rc != 0 || sin.sin_family != AF_INET) return false;
    end.address = sin.sin_addr.s_addr;
    end.port = ntohs(sin.sin_port);
    return true;
}

// Reads until end of file, since files in /proc do not report their size beforehand.
bool ReadTable(std::string& out)
{
    std::ifstream in(kTcpTable);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// "0100007F:1F90" into an end; the address is printed as the raw 32-bit
// word, so it reads back in network order.
bool ParseEnd(const char*& cursor, TcpEnd& end)
{
    char* after = nullptr;
    const unsigned long address = std::strtoul(cursor, &after, 16);
    if (after == cursor || *after != ':') return false;
    const char* portText = after + 1;
    // The port is printed in host order, so 1F90 is 8080 and needs no swap, unlike the raw address
    // word.
    const unsigned long port = std::strtoul(portText, &after, 16);
    if (after == portText || port > 0xFFFF) return false;
    end.address = uint32_t(address);
    end.port = uint16_t(port);
    // Moved only on success, to just behind the port, where the caller goes on with the next
    // column.
    cursor = after;
    return true;
}

bool Same(const TcpEnd& a, const TcpEnd& b) { return a.address == b.address && a.port == b.port; }

}  // namespace

bool FindPeerUserByDiag(const TcpEnd& peer, const TcpEnd& local, uint32_t& uid)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // Limits the wait for an answer to one second; after that recv fails and the caller turns to
    // the table.
    const timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // An exact look-up: the socket whose local end is the peer's.
    message.request.id.idiag_sport = htons(peer.port);
    // The request wants ports in network order, hence htons; the addresses in TcpEnd already are.
    message.request.id.idiag_dport = htons(local.port);
    message.request.id.idiag_src[0] = peer.address;
    message.request.id.idiag_dst[0] = local.address;
    // No cookie is known beforehand, and this value tells the kernel not to compare it.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message)) {
        // An exact look-up answers with one entry, or with an error.
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = recv(fd, answer, sizeof answer, 0);
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
        constexpr std::size_t kEntryLength = NLMSG_LENGTH(sizeof(inet_diag_msg));
        // The order matters: n must cover a whole entry before any header field is read, and
        // nlmsg_len must lie within what was received. An error answer has another message type
        // and fails the last test.
        if (n >= ssize_t(kEntryLength) && h->nlmsg_len >= kEntryLength && h->nlmsg_len <= std::size_t(n) &&
            h->nlmsg_seq == 1 && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const inet_diag_msg* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Both ends are compared again, because a look-up can also come back with a listening
            // socket on that port, whose owner need not be the peer's. Entries without an owner
            // are dropped, as their 0 would read as root.
            if (entry->idiag_family == AF_INET && !HasNoOwner(entry->idiag_state) &&
                entry->id.idiag_src[0] == peer.address && ntohs(entry->id.idiag_sport) == peer.port &&
                entry->id.idiag_dst[0] == local.address && ntohs(entry->id.idiag_dport) == local.port) {
                uid = entry->idiag_uid;
                found = true;
            }
        }
    }
    close(fd);
    return found;
}

// Finds the row whose local end is our peer and whose remote end is our own. For a client on port
// 51000 of a server on 8080 that is "0100007F:C738 0100007F:1F90"; the mirrored row is our own
// socket. uid is written only on success.
bool FindPeerUserInTcpTable(const char* table, const TcpEnd& peer, const TcpEnd& local, uint32_t& uid)
{
    if (table == nullptr) return false;
    // The first line names the columns.
    const char* line = std::strchr(table, '\n');
    while (line != nullptr && *line != '\0') {
        const char* cursor = line + 1;
        // Moved to the end of this row before anything is parsed, so every continue below goes on
        // with the next row; null after the last one ends the loop.
        line = std::strchr(cursor, '\n');
        // "  sl: local remote st tx:rx tr:when retrnsmt uid ..."
        const char* colon = std::strchr(cursor, ':');
        // A colon beyond the row's end belongs to a later row, so this one has no slot number and
        // is skipped.
        if (colon == nullptr || (line != nullptr && colon > line)) continue;
        cursor = colon + 1;
        while (*cursor == ' ') ++cursor;
        TcpEnd rowLocal{}, rowRemote{};
        if (!ParseEnd(cursor, rowLocal)) continue;
        while (*cursor == ' ') ++cursor;
        if (!ParseEnd(cursor, rowRemote)) continue;
        if (!Same(rowLocal, peer) || !Same(rowRemote, local)) continue;
        char* after = nullptr;
        const unsigned long state = std::strtoul(cursor, &after, 16);
        // A time-wait row shows 0 as its owner, which would pass for root.
        if (after == cursor || state == TCP_TIME_WAIT) continue;
        // Skip tx:rx, tr:when and retrnsmt to reach the owner.
        cursor = after;
        // In "01 00000000:00000000 00:00000000 00000000  1000" the state is already read, so three
        // fields are passed and strtoul skips the spaces before 1000.
        for (int field = 0; field < 3; ++field) {
            while (*cursor == ' ') ++cursor;
            while (*cursor != ' ' && *cursor != '\n' && *cursor != '\0') ++cursor;
        }
        const unsigned long owner = std::strtoul(cursor, &after, 10);
        if (after == cursor || owner > 0xFFFFFFFFul) continue;
        uid = uint32_t(owner);
        return true;
    }
    return false;
}

// Tries the exact kernel look-up first and reads the whole table only when that gives no owner.
// Both get the same two ends, so they name the same socket. On false, uid is unchanged.
bool FindLoopbackPeerUser(int socket, uint32_t& uid)
{
    TcpEnd peer{}, local{};
    if (!ReadEnd(socket, true, peer) || !ReadEnd(socket, false, local)) return false;
    if (FindPeerUserByDiag(peer, local, uid)) return true;
    std::string table;
    return ReadTable(table) && FindPeerUserInTcpTable(table.c_str(), peer, local, uid);
}

}  // namespace Corvalde::Platform
