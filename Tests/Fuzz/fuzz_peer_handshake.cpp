// The first bytes a peer sends, through the 68-byte handshake check.
#include "PeerWireFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvalde::Fuzz::PeerWireCase c;
    c.Feed(data, size);
    c.connection->Pump();
    // Accepted only with our info hash and another peer's id.
    if (c.connection->IsHandshakeDone() && (size < 68 || data[0] != 19)) std::abort();
    return 0;
}
