// Which peers the session uploads to.
//
// 1. The connections stay in a list whose order matters: a new one lands
//    at a random place (the front more often than the rest), and every
//    third periodic call rotates the first choked, interested connection
//    to the front.
// 2. The fastest interested, unsnubbed peers are unchoked, one slot below
//    maxUploads so that one stays for an optimistic unchoke at a random
//    place of the list; more are unchoked until minUploads interested
//    peers are.
// 3. Peers of equal rate rank by creation order, not by their address, so
//    that a seeded run repeats.
// 4. In the session's low-rate state 1 every upload is choked; in state 2
//    only the one at the random place is unchoked.
// 5. No lock of its own: every call runs under the connection manager's.
#pragma once

#include <cstdint>
#include <vector>

#include "ChokerNotes.h"
#include "PeerLink.h"

namespace Corvalde::Downloader {

class PeerDownload;
class SwarmHost;

class Choker final : public ChokerNotes {
public:
    struct Entry {
        PeerLink* link = nullptr;
        PeerDownload* download = nullptr;
        uint64_t sequence = 0;
    };

    Choker(SwarmHost& host, uint32_t maxUploads, uint32_t minUploads);

    // download is the connection's requester side (may be null).
    void ConnectionMade(PeerLink& link, PeerDownload* download);
    void ConnectionLost(PeerLink& link);
    void Interested(PeerLink& link);
    void NotInterested(PeerLink& link);
    void InterestChanged(PeerLink& link) override;
    // The periodic entry.
    void Rechoke();

    const std::vector<Entry>& GetConnections() const { return connections_; }
    uint32_t GetRechokeCount() const { return rechokeCount_; }

private:
    uint32_t RateOf(const Entry& entry) const;
    bool IsSnubbed(const Entry& entry) const;
    void RecomputeChokes();

    SwarmHost& host_;
    uint32_t maxUploads_;
    uint32_t minUploads_;
    std::vector<Entry> connections_;
    uint32_t rechokeCount_ = 0;
    uint64_t nextSequence_ = 0;
};

}  // namespace Corvalde::Downloader
