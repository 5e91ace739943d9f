// The session's peers without local-peer discovery.
//
// 1. Registration always answers false ("not found") and offers no local
//    service; browse results are ignored and no peer counts as local.
// 2. No address is blocked.
// 3. Each ConnectQueuedPeers starts the front entry of the session's queue
//    through the connection manager connectsPerTick times and removes it,
//    only while the session is running and the manager has room.
#pragma once

#include "SessionPeers.h"

namespace Corvalde::Downloader {

class BitTorrentSession;

class NoLocalPeers final : public SessionPeers {
public:
    explicit NoLocalPeers(BitTorrentSession& session) : session_(session) {}

    void ConnectQueuedPeers() override;
    bool RegisterLocalPeer() override;
    void AddRemovePeer(bool, const std::string&, const std::string&, uint16_t) override {}
    bool IsPeerByDNSSD(const std::string&) const override { return false; }
    bool IsAddressBlocked(uint32_t) const override { return false; }
    uint16_t GetLocalService() const override { return 0; }

private:
    BitTorrentSession& session_;
};

}  // namespace Corvalde::Downloader
