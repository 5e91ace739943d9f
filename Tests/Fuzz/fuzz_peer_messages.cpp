// A valid handshake, then the input as the message stream of one peer we
// unchoked, over the seeded 64-piece torrent.
#include "PeerWireFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Corvalde::Fuzz::PeerWireCase c;
    const std::string handshake = c.host.Handshake();
    c.Feed(reinterpret_cast<const uint8_t*>(handshake.data()), handshake.size());
    c.connection->Pump();
    if (!c.connection->IsHandshakeDone()) std::abort();
    c.connection->GetUpload().Unchoke();
    c.Feed(data, size);
    c.connection->Pump();
    c.connection->Pump();
    return 0;
}
