// The peer queue's consumer and the local peers of a BitTorrent session:
// connecting queued peers, registering this download for local-peer
// discovery and hearing about local peers that come and go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Corvalde::Downloader {

class BitTorrentSession;

class SessionPeers {
public:
    virtual ~SessionPeers() = default;

    // Manager thread: starts connections to queued peers.
    virtual void ConnectQueuedPeers() = 0;
    // Announces this download to local peers; false when it is not.
    virtual bool RegisterLocalPeer() = 0;
    // Discovery's browse result for one service instance.
    virtual void AddRemovePeer(bool added, const std::string& name, const std::string& host, uint16_t port) = 0;
    virtual bool IsPeerByDNSSD(const std::string& peerId) const = 0;
    // address in host byte order, as the connection layer keeps it. Asked
    // on the network thread too.
    virtual bool IsAddressBlocked(uint32_t address) const = 0;
    // The port registered for local peers, 0 for none.
    virtual uint16_t GetLocalService() const = 0;
    // The session loop's share of discovery: browsing at the start of a run
    // and after each reopen, and the pending results after each pass.
    virtual void BrowseLocalPeers() {}
    virtual void ProcessLocalPeers() {}
};

using SessionPeersFactory = std::unique_ptr<SessionPeers> (*)(BitTorrentSession& session);

// Installs the factory that set-up uses; null restores the session's peer
// queue. Returns the previous factory.
SessionPeersFactory SetPeersFactory(SessionPeersFactory factory);
std::unique_ptr<SessionPeers> MakeSessionPeers(BitTorrentSession& session);

}  // namespace Corvalde::Downloader
