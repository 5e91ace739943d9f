// Loopback TCP sockets for tests, benchmarks and developer tools that play
// the other end of a connection. -1 on failure, with errno.
#pragma once

#include <cstdint>

namespace Corvalde::Test {

// A socket listening on 127.0.0.1 at a free port, which goes to port.
int ListenOnLoopback(uint16_t& port, int backlog = 8);
// A socket connected to 127.0.0.1 at the port; the buffer sizes are set
// first when not 0.
int ConnectToLoopback(uint16_t port, int receiveSize = 0, int sendSize = 0);
// Waits up to ms for a connection; -1 when none came.
int AcceptWithin(int listener, int ms);
// A port that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace Corvalde::Test
