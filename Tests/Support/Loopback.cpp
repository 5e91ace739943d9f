#include "Support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

int ListenOnLoopback(uint16_t& port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    sockaddr_in sin = LoopbackAddress(0);
    socklen_t length = sizeof sin;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
        close(listener);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return listener;
}

int ConnectToLoopback(uint16_t port)
{
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return -1;
    const sockaddr_in sin = LoopbackAddress(port);
    if (connect(client, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        close(client);
        return -1;
    }
    return client;
}

}  // namespace Corvalde::Test
