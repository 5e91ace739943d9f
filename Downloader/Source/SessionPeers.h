// The peer queue's consumer and the local peers of a BitTorrent session:
// connecting queued peers, registering this download for local-peer
// discovery and hearing about local peers that come and go.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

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
    // address in network byte order.
    virtual bool IsAddressBlocked(uint32_t address) const = 0;
    // The port registered for local peers, 0 for none.
    virtual uint16_t GetLocalService() const = 0;
};

}  // namespace Corvalde::Downloader
