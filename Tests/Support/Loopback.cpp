#include "Support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Corvalde::Test {
namespace {

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

}  // namespace

int ListenOnLoopback(uint16_t& port, int backlog)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in sin = LoopbackAddress(0);
    socklen_t length = sizeof sin;
    // sin goes in with port 0 and getsockname overwrites it with the port the kernel chose, so it
    // must run after bind.
    if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, backlog) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
        close(listener);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return listener;
}

int ConnectToLoopback(uint16_t port, int receiveSize, int sendSize)
{
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return -1;
    // Buffer sizes go in before connect because TCP settles its window scaling during the
    // handshake.
    if (receiveSize != 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    if (sendSize != 0) setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    const sockaddr_in sin = LoopbackAddress(port);
    if (connect(client, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        close(client);
        return -1;
    }
    return client;
}

int AcceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t FreeLoopbackPort()
{
    uint16_t port = 0;
    const int fd = ListenOnLoopback(port, 1);
    // port stays 0 when listening failed, so 0 is the failure value here.
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace Corvalde::Test
