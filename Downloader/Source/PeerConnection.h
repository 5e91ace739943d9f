// One BitTorrent peer wire connection: the 68-byte handshake, the
// length-prefixed messages 0-8 and their checks, over one connection of
// the connection layer.
//
// 1. The pump runs each pass of the session loop: it sends our handshake
//    and bitfield first, waits 30 s for the peer's handshake, then checks
//    the keep-alive, receive and piece time-outs, closes seed-to-seed
//    connections, puts queued requests on the wire and handles each whole
//    message buffered, one after the other.
// 2. Queued requests all go out in one pass when the manager has no
//    download-rate cap; with a cap, one per pass, so the cap paces them.
// 3. Every protocol error closes the connection after one log line. A peer
//    whose pieces failed verification more than 5 times is put on the
//    manager's dirty list and refused at its next handshake.
// 4. Standard peers send keep-alives about every two minutes, so the
//    receive time-out is at least 150 s whatever the settings say.
// 5. Received bytes wait in one buffer with a read offset; the buffer is
//    compacted once the offset passes half of it.
// 6. No encryption and no extensions: the reserved bytes we send are zero
//    and the peer's are not read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "DownloaderLog.h"
#include "PeerLink.h"
#include "PeerSocket.h"
#include "Upload.h"

namespace Corvalde::Downloader {

class PeerDownloadHandler;
class PeerWireHost;
class StorageWrapper;

constexpr uint32_t kHandshakeLength = 68;
// Receive time-outs below this drop idle standard peers between their
// keep-alives.
constexpr uint32_t kReceiveTimeoutFloor = 150;

// The record of one connection for the manager's statistics and dump.
struct PeerInfo {
    std::string addressText;
    std::string peerId;
    uint8_t locallyInitiated = 0;
    uint8_t downloadChoked = 0;
    uint8_t uploadChoked = 0;
    uint8_t downloadInterested = 0;
    uint8_t uploadInterested = 0;
    uint8_t alwaysFalse = 0;
    uint64_t uploaded = 0;
    double uploadRate = 0.0;
    uint64_t downloaded = 0;
    double downloadRate = 0.0;
    double peerCompletion = 0.0;
    uint32_t connectedSeconds = 0;
    uint32_t connectTime = 0;
    uint64_t pendingSendBytes = 0;
    uint32_t uploadQueueLength = 0;
    uint32_t activeRequests = 0;
    uint32_t badPieces = 0;
    uint8_t localPeer = 0;
};

struct QueuedRequest {
    uint32_t index, begin, length;
    bool operator==(const QueuedRequest&) const = default;
};

class PeerConnection : public PeerLink {
public:
    PeerConnection(PeerWireHost& host, std::unique_ptr<PeerSocket> socket);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void DataReceived(const uint8_t* bytes, uint32_t count);
    // False asks the manager to stop the download at once (the storage
    // failed or asked for a restart).
    bool Pump();

    // --- PeerLink ---
    void SendInterested() override;
    void SendNotInterested() override;
    void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void SendRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void SendCancel(uint32_t index, uint32_t begin, uint32_t length) override;
    bool DropQueuedRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void DropQueuedRequests() override;
    void Close() override;
    bool IsClosed() const override { return closed_; }
    bool IsLocalPeer() const override { return localPeer_; }
    UploadLink& GetUpload() override { return *upload_; }
    const std::string& GetAddressText() const override { return addressText_; }
    const std::string& GetPeerId() const override { return peerId_; }
    bool IsLocallyInitiated() const override { return locallyInitiated_; }

    // --- Senders; each does nothing once closed. ---
    void SendChoke();
    void SendUnchoke();
    void SendKeepalive();
    void SendBitfield(const std::string& packed);
    void SendHave(uint32_t index);
    void SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length);
    void SendHandshake();

    // Logs line, keeps it as the reason of our close, and closes.
    void CloseFor(const std::string& line);
    // False while the manager throttles uploads or the layer still has
    // bytes of this connection to send.
    bool IsFlushed() const;

    Upload& GetUploadSide() { return *upload_; }
    PeerDownloadHandler& GetDownload() { return *download_; }
    NetConnHandle GetConnection() const { return socket_->GetHandle(); }
    uint64_t GetUploaded() const { return uploaded_; }
    uint64_t GetDownloaded() const { return downloaded_; }
    uint32_t GetConnectedSeconds() const;
    bool IsPrivateAddress() const;
    bool IsHandshakeDone() const { return handshakeReceived_ && !peerId_.empty(); }
    PeerInfo GetInfo() const;
    // Bytes received and not yet handled.
    std::size_t BufferedCount() const { return Buffered(); }
    // The buffer holds a whole handshake or message for the next pump (or
    // a length prefix that closes the connection).
    bool HasWholeMessage() const;
    std::size_t QueuedRequestCount() const { return requests_.size(); }
    // The line logged with our last close; empty when we never closed.
    const std::string& GetCloseReason() const { return closeReason_; }
    // The developer tool shows the fault the floor prevents; 0 turns it off.
    void SetReceiveTimeoutFloor(uint32_t seconds) { receiveTimeoutFloor_ = seconds; }
    const std::string& GetLogPath() const { return log_.GetPath(); }

    void Log(const std::string& line) const { log_.Write(line); }

private:
    bool ProcessHandshake(const uint8_t* bytes, std::string& failure);
    void Dispatch(const uint8_t* message, uint32_t length);
    void SendMessage(uint8_t id);
    void SendBlockMessage(uint8_t id, uint32_t index, uint32_t begin, uint32_t length);
    bool PumpChecks(bool& stop);
    void Consume(std::size_t count);
    std::size_t Buffered() const { return receive_.size() - readOffset_; }
    const uint8_t* BufferedBytes() const { return reinterpret_cast<const uint8_t*>(receive_.data()) + readOffset_; }

    PeerWireHost& host_;
    StorageWrapper& storage_;
    std::unique_ptr<PeerSocket> socket_;
    std::string addressText_;
    uint32_t remoteAddress_ = 0;
    uint16_t remotePort_ = 0;
    uint16_t localPort_ = 0;
    std::string peerId_;
    std::string receive_;
    std::size_t readOffset_ = 0;
    std::deque<QueuedRequest> requests_;
    bool locallyInitiated_ = false;
    std::unique_ptr<Upload> upload_;
    std::unique_ptr<PeerDownloadHandler> download_;
    bool handshakeSent_ = false;
    bool handshakeReceived_ = false;
    bool closed_ = false;
    uint32_t connectTime_, lastPieceTime_, lastReceiveTime_, lastKeepaliveTime_;
    uint64_t uploadBudget_;
    uint64_t uploaded_ = 0;
    uint64_t downloaded_ = 0;
    bool localPeer_ = false;
    uint32_t receiveTimeoutFloor_ = kReceiveTimeoutFloor;
    std::string closeReason_;
    DownloaderLog log_;
};

}  // namespace Corvalde::Downloader
