/*
 * Checks how the user who owns the other end of a loopback TCP connection is found: from a socket,
 * from the kernel's diagnostic interface and from the text of /proc/net/tcp. LoopbackPair supplies
 * real connected sockets, and a hand-written table covers cases that are hard to produce. The
 * lookups by address take the peer's end first, because the row wanted is the one in which the
 * peer is the local side.
 */
#include "Platform/LoopbackPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Support/Loopback.h"

namespace Platform = Corvalde::Platform;

namespace {

// A listener on a free loopback port and a client connected to it.
struct LoopbackPair {
    int listener = -1;
    int client = -1;
    // If listening fails, the client stays at -1, so checking the client is enough to know that
    // both sockets exist.
    LoopbackPair()
    {
        uint16_t port = 0;
        listener = Corvalde::Test::ListenOnLoopback(port);
        if (listener >= 0) client = Corvalde::Test::ConnectToLoopback(port);
    }
    ~LoopbackPair()
    {
        if (client >= 0) close(client);
        if (listener >= 0) close(listener);
    }
    // Gives one end of the connection as seen from the socket. The address stays in network byte
    // order while the port is converted to host order, which is the mix that TcpEnd is given
    // throughout these tests.
    static Platform::TcpEnd End(int socket, bool peer)
    {
        sockaddr_in sin{};
        socklen_t length = sizeof sin;
        if (peer)
            getpeername(socket, reinterpret_cast<sockaddr*>(&sin), &length);
        else
            getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length);
        return Platform::TcpEnd{sin.sin_addr.s_addr, ntohs(sin.sin_port)};
    }
};

std::string ReadTcpTable()
{
    std::ifstream in("/proc/net/tcp");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(PlatformLoopbackPeer, FindsOurOwnUserOnBothEndsAndInBothSources)
{
    LoopbackPair pair;
    ASSERT_GE(pair.client, 0);
    // Still in the listener's queue: the kernel already owns the other end.
    uint32_t uid = 12345;
    ASSERT_TRUE(Platform::FindLoopbackPeerUser(pair.client, uid));
    EXPECT_EQ(uid, geteuid());

    const int accepted = accept4(pair.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // Set back to an arbitrary number before each lookup, so that a call which returns true
    // without writing the user is noticed.
    uid = 12345;
    ASSERT_TRUE(Platform::FindLoopbackPeerUser(accepted, uid));
    EXPECT_EQ(uid, geteuid());

    // Both ends are taken from the client's view: peer is the listener's port, local is the
    // client's own.
    const Platform::TcpEnd peer = LoopbackPair::End(pair.client, true);
    const Platform::TcpEnd local = LoopbackPair::End(pair.client, false);
    uid = 12345;
    EXPECT_TRUE(Platform::FindPeerUserByDiag(peer, local, uid));
    EXPECT_EQ(uid, geteuid());
    uid = 12345;
    EXPECT_TRUE(Platform::FindPeerUserInTcpTable(ReadTcpTable().c_str(), peer, local, uid));
    EXPECT_EQ(uid, geteuid());
    // The pair the other way round is our own socket, not the peer's; a
    // port nobody uses has no entry.
    const Platform::TcpEnd nowhere{local.address, uint16_t(local.port ^ 0x5555)};
    // XOR with a nonzero value always changes the port, so this end cannot equal the local one.
    EXPECT_FALSE(Platform::FindPeerUserByDiag(nowhere, local, uid));
    close(accepted);
}

TEST(PlatformLoopbackPeer, TableRowMatchesTheExactPairAndSkipsTimeWait)
{
    // Addresses are the loopback address with its bytes reversed, and ports are hexadecimal: 1F90
    // is 8080 and C350 is 50000. Rows 0 and 2 hold the same pair, but row 0 is in state 06,
    // TIME_WAIT, and shows user 0. Taking the first match would therefore give 0 where 1000 is
    // expected.
    const char* table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 0100007F:C350 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2000        0 7 1 0\n"
        "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 8 1 0\n";
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const Platform::TcpEnd peer{loopback, 0x1F90}, local{loopback, 0xC350};
    uint32_t uid = 0;
    ASSERT_TRUE(Platform::FindPeerUserInTcpTable(table, peer, local, uid));
    EXPECT_EQ(uid, 1000u);
    // With the ends swapped, row 1 matches and gives the other user.
    EXPECT_TRUE(Platform::FindPeerUserInTcpTable(table, local, peer, uid));
    EXPECT_EQ(uid, 2000u);
    // One port higher than the peer, so no row matches although the address does.
    const Platform::TcpEnd other{loopback, 0x1F91};
    EXPECT_FALSE(Platform::FindPeerUserInTcpTable(table, other, local, uid));
    EXPECT_FALSE(Platform::FindPeerUserInTcpTable("header only\n", peer, local, uid));
    EXPECT_FALSE(Platform::FindPeerUserInTcpTable(nullptr, peer, local, uid));
}

TEST(PlatformLoopbackPeer, SocketWithoutPeerHasNoOwner)
{
    // The socket is valid but was never connected, so there is no other end to look up.
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint32_t uid = 0;
    EXPECT_FALSE(Platform::FindLoopbackPeerUser(unconnected, uid));
    close(unconnected);
    EXPECT_FALSE(Platform::FindLoopbackPeerUser(-1, uid));
}
