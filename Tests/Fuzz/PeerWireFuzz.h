// The peer wire's fuzz targets share one seeded 64-piece torrent in a
// temporary folder (removed at exit) and a fresh host per input. The
// peer's handshake must carry WireTorrent's fixed info hash; seeds.py
// writes its seeds with the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "DownloaderLog.h"
#include "WireTestHost.h"

namespace Corvalde::Fuzz {

namespace DL = Corvalde::Downloader;

inline DL::Testing::WireTorrent& PeerWireTorrent()
{
    // Never destroyed: the exit handler that removes the folder runs after
    // static destructors would have.
    static const std::string* folder = [] {
        DL::DownloaderLogConfig::Get().SetEnabled(false);
        const char* base = std::getenv("TMPDIR");
        auto* pattern = new std::string(std::string(base && *base ? base : "/tmp") + "/fuzz_peer.XXXXXX");
        if (mkdtemp(pattern->data()) == nullptr) std::abort();
        return pattern;
    }();
    static DL::Testing::WireTorrent* torrent = [] {
        std::atexit([] { std::filesystem::remove_all(*folder); });
        return new DL::Testing::WireTorrent(*folder, 64, 32768, true);
    }();
    return *torrent;
}

// One connection of a fresh host, as a peer that reached our listening
// port; the socket state records what we send.
struct PeerWireCase {
    PeerWireCase() : host(PeerWireTorrent().wrapper())
    {
        host.infoHash = PeerWireTorrent().infoHash;
        connection = host.Connect(socket);
        host.connections.push_back(connection.get());
    }
    void Feed(const uint8_t* data, std::size_t size)
    {
        connection->DataReceived(data, static_cast<uint32_t>(size));
    }

    std::shared_ptr<DL::Testing::RecordingPeerSocket::State> socket =
        std::make_shared<DL::Testing::RecordingPeerSocket::State>();
    DL::Testing::FakeWireHost host;
    std::unique_ptr<DL::PeerConnection> connection;
};

}  // namespace Corvalde::Fuzz
