// Plain sockets on 127.0.0.1 for the other end of the connection layer's
// connections in tests, benchmarks and dltool. -1 on failure, with errno.
#pragma once

#include <cstdint>

namespace Corvalde::Downloader::Testing {

// A listening socket on a free port, which goes into port.
int ListenOnLoopback(uint16_t& port, int backlog = 128);
// A connected socket; the buffer sizes are set first when not 0.
int ConnectToLoopback(uint16_t port, int receiveSize = 0, int sendSize = 0);
// Waits up to ms for a connection; -1 when none came.
int AcceptWithin(int listener, int ms);
// A port that was free a moment ago.
uint16_t FreeLoopbackPort();

}  // namespace Corvalde::Downloader::Testing
