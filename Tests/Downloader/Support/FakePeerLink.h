// One peer connection as the requester and the choker see it. Requests
// wait in a queue until Pump sends them, as the peer wire's pump does;
// everything that would go on the wire is recorded, and a listener (the
// swarm simulator's peer) may react to it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "PeerDownload.h"
#include "PeerLink.h"

namespace Corvalde::Downloader::Testing {

class FakeUploadLink : public UploadLink {
public:
    void Choke() override
    {
        if (!choked) ++chokesSent;
        choked = true;
    }
    void Unchoke() override
    {
        if (choked) ++unchokesSent;
        choked = false;
    }
    bool IsChoked() const override { return choked; }
    bool IsInterested() const override { return interested; }
    double GetRate() override { return rate; }

    bool choked = true;
    bool interested = false;
    double rate = 0;
    uint32_t chokesSent = 0;
    uint32_t unchokesSent = 0;
};

class FakePeerLink : public PeerLink {
public:
    class Listener {
    public:
        virtual void RequestQueued(FakePeerLink&, const RequestRecord&) {}
        // direct: sent at once (the endgame's requests), not from the queue.
        virtual void RequestSent(FakePeerLink& link, const RequestRecord& record, bool direct) = 0;
        virtual void CancelSent(FakePeerLink& link, const RequestRecord& record) = 0;

    protected:
        ~Listener() = default;
    };

    void SendInterested() override
    {
        interested = true;
        ++interestedSent;
    }
    void SendNotInterested() override
    {
        interested = false;
        ++notInterestedSent;
    }
    void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void SendRequest(uint32_t index, uint32_t begin, uint32_t length) override { Transmit({index, begin, length}, true); }
    void SendCancel(uint32_t index, uint32_t begin, uint32_t length) override;
    bool DropQueuedRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void DropQueuedRequests() override { queue.clear(); }
    void Close() override { closed = true; }
    bool IsClosed() const override { return closed; }
    bool IsLocalPeer() const override { return localPeer; }
    UploadLink& GetUpload() override { return upload; }
    const std::string& GetAddressText() const override { return address; }
    const std::string& GetPeerId() const override { return peerId; }
    bool IsLocallyInitiated() const override { return false; }

    // Sends up to limit queued requests (all with 0); the count sent.
    uint32_t Pump(uint32_t limit = 0);

    void Transmit(const RequestRecord& record, bool direct);

    Listener* listener = nullptr;
    FakeUploadLink upload;
    std::deque<RequestRecord> queue;
    std::vector<RequestRecord> sent;
    std::vector<RequestRecord> cancels;
    bool interested = false;
    uint32_t interestedSent = 0;
    uint32_t notInterestedSent = 0;
    bool closed = false;
    bool localPeer = false;
    std::string address = "127.0.0.1:6881";
    std::string peerId = std::string("-FK0001-") + std::string(12, 'x');
};

}  // namespace Corvalde::Downloader::Testing
