// The session's peer queue and its local peers.
//
// 1. ConnectQueuedPeers (the manager's tick) starts the front entry of the
//    session's queue connectsPerTick times and then removes it; nothing
//    while the session is not running, the owner asked to stop, the queue
//    is empty or the manager is at its connection limit. running is read
//    under the queue's lock, which Shutdown holds to clear it, so no tick
//    reaches a manager that is being deleted.
// 2. RegisterLocalPeer advertises the download under "_cvdn._tcp" with an
//    instance name of "CVDN", the info hash's Adler-32, "-" and the Base64
//    of the printable peer id. A DNS label holds 63 bytes: a longer name
//    keeps the longest multiple of 4 of its Base64 that fits, so that it
//    still registers and still carries the download's number.
// 3. AddRemovePeer takes a browse result of the same download (by that
//    number, 1 to 10 digits and at most 2^32 - 1) to the front of the
//    queue and remembers its peer id as local; other names are logged and
//    dropped. It runs on the session loop's thread only, as IsPeerByDNSSD.
// 4. IsAddressBlocked applies the four refuse flags to a host-order
//    address: region servers, all others, the range table, all outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "SessionPeers.h"

namespace Corvalde::Downloader {

class BitTorrentSession;
class LocalPeerDiscovery;
struct LocalPeerRecord;

class SessionPeerQueue final : public SessionPeers {
public:
    explicit SessionPeerQueue(BitTorrentSession& session);
    ~SessionPeerQueue() override;
    SessionPeerQueue(const SessionPeerQueue&) = delete;
    SessionPeerQueue& operator=(const SessionPeerQueue&) = delete;

    void ConnectQueuedPeers() override;
    bool RegisterLocalPeer() override;
    void AddRemovePeer(bool added, const std::string& name, const std::string& host, uint16_t port) override;
    bool IsPeerByDNSSD(const std::string& peerId) const override;
    bool IsAddressBlocked(uint32_t address) const override;
    uint16_t GetLocalService() const override { return localService_; }
    void BrowseLocalPeers() override;
    void ProcessLocalPeers() override;

    std::size_t CountLocalPeers() const { return localPeers_.size(); }

private:
    static void OnLocalPeer(const LocalPeerRecord& peer, const char* host, uint32_t port, bool added, void* user);
    bool IsDiscoveryActive() const;

    BitTorrentSession& session_;
    std::unique_ptr<LocalPeerDiscovery> discovery_;
    // Printable peer ids of the peers found on the local network.
    std::set<std::string> localPeers_;
    uint16_t localService_ = 0;
};

// This download's instance name for a peer id (raw bytes) and the info
// hash's Adler-32, at most 63 bytes.
std::string LocalPeerInstanceName(uint32_t infoHashAdler, const std::string& peerId);

// Reads an instance name: false unless it is "CVDN", a decimal number of 1
// to 10 digits that fits 32 bits, "-" and Base64 that decodes to a
// non-empty text.
bool DecodeLocalPeerName(const std::string& name, uint32_t& number, std::string& peerIdText);

}  // namespace Corvalde::Downloader
