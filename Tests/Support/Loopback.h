// Loopback TCP sockets for tests and benchmarks that play the other end of
// a connection.
#pragma once

#include <cstdint>

namespace Corvalde::Test {

// A socket listening on 127.0.0.1 at a free port, which goes to port; -1
// when none could be made.
int ListenOnLoopback(uint16_t& port);
// A socket connected to 127.0.0.1 at the port; -1 on failure.
int ConnectToLoopback(uint16_t port);

}  // namespace Corvalde::Test
