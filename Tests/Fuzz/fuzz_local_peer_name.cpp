// A local peer's instance name from the network, as discovery hands it to
// the session: decoded, matched by its number, queued, then gone again.
// The session is one that was never set up: its info hash is all zeros.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderUtil.h"
#include "SessionPeerQueue.h"

using namespace Corvalde::Downloader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static BitTorrentSession session(SessionCallbacks{}, 0, nullptr);
    static SessionPeerQueue peers(session);
    // The download's number as the session computes it from its hash.
    static const uint32_t kNumber = [] {
        const std::array<uint8_t, 20> hash = session.GetInfoHash();
        return Corvalde::Hash::Adler32(hash.data(), hash.size(), 0);
    }();

    const std::string name(reinterpret_cast<const char*>(data), size);
    uint32_t number = 0;
    std::string text;
    const bool decoded = DecodeLocalPeerName(name, number, text);
    if (decoded && (text.empty() || text.find('\0') != std::string::npos)) __builtin_trap();

    peers.AddRemovePeer(true, name, "192.168.1.2", 7000);
    const bool queued = !session.GetNewPeers().empty();
    if (queued != (decoded && number == kNumber)) __builtin_trap();
    // A printable id is its own printable form.
    if (queued && EscapeUnprintable(text, false) == text && !peers.IsPeerByDNSSD(text)) __builtin_trap();
    peers.AddRemovePeer(false, name, "", 0);
    if (peers.CountLocalPeers() != 0) __builtin_trap();
    session.GetNewPeers().clear();
    return 0;
}
