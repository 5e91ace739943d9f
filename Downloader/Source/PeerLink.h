// What the swarm logic (the requester of one peer and the choker) uses of
// one peer connection. PeerConnection and its Upload implement these; the
// swarm logic's tests put fakes in their place.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

// The upload side of one connection: choking and the peer's interest.
class UploadLink {
public:
    virtual ~UploadLink() = default;

    // Choking empties the peer's request queue and sends choke; both do
    // nothing when the state is already the asked one.
    virtual void Choke() = 0;
    virtual void Unchoke() = 0;
    virtual bool IsChoked() const = 0;
    virtual bool IsInterested() const = 0;
    // The upload rate to this peer in bytes per second (the 8-s meter).
    virtual double GetRate() = 0;
};

class PeerLink {
public:
    virtual ~PeerLink() = default;

    virtual void SendInterested() = 0;
    virtual void SendNotInterested() = 0;
    // Appends to the outgoing request queue; the connection's pump puts
    // queued requests on the wire in queue order.
    virtual void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // Sends at once, past the queue.
    virtual void SendRequest(uint32_t index, uint32_t begin, uint32_t length) = 0;
    virtual void SendCancel(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // Takes a request back before it went on the wire: true when it was
    // still queued (and is now gone), false when it was sent or never queued.
    virtual bool DropQueuedRequest(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // Empties the outgoing request queue.
    virtual void DropQueuedRequests() = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() const = 0;
    // Found by DNS service discovery.
    virtual bool IsLocalPeer() const = 0;
    virtual UploadLink& GetUpload() = 0;

    // For logs and the choker's tie-breaks.
    virtual const std::string& GetAddressText() const = 0;
    // Empty until the handshake was accepted, then 20 bytes.
    virtual const std::string& GetPeerId() const = 0;
    virtual bool IsLocallyInitiated() const = 0;
};

}  // namespace Corvalde::Downloader
