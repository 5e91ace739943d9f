// What a peer connection asks of its connection manager and, through it,
// of the BitTorrent session. The connection manager implements it; the
// wire's tests and developer tool use a small harness.
//
// Every call runs on the session loop's thread, under the manager's lock.
// Peer ids are 20-byte strings; addresses are the connections' address
// texts ("a.b.c.d:port").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvalde::Downloader {

class ChokerNotes;
class PeerConnection;
class PeerDownloadHandler;
class StorageWrapper;

class PeerWireHost {
public:
    virtual ~PeerWireHost() = default;

    // --- The manager's values, in seconds and bytes. ---
    virtual uint32_t GetKeepaliveInterval() const = 0;
    // As configured; the wire applies its own floor (PeerConnection).
    virtual uint32_t GetReceiveTimeout() const = 0;
    virtual uint32_t GetPieceTimeout() const = 0;
    virtual uint32_t GetMaxMessageLength() const = 0;
    virtual uint32_t GetMaxConnections() const = 0;
    // A handshake is refused once this many connections carry its peer id.
    virtual uint32_t GetConnectionsPerPeerId() const = 0;
    // The upload meters' maximum rate period and fudge.
    virtual double GetMaxRatePeriod() const = 0;
    virtual double GetUploadRateFudge() const = 0;

    // --- The manager. ---
    virtual uint32_t CountPeerId(const std::string& peerId) const = 0;
    virtual bool IsDirty(const std::string& addressText) const = 0;
    virtual void AddDirty(const std::string& addressText) = 0;
    virtual void NoteSeenPeerId(const std::string& peerId) = 0;
    // The connection with this peer id is going away.
    virtual void ForgetPeerId(const std::string& peerId) = 0;
    // An incoming connection (not ours, not a local peer) completed its
    // handshake.
    virtual void NoteIncoming() = 0;
    virtual void OnConnectionMade(PeerConnection& connection) = 0;
    // Piece payload sent; the manager may start throttling.
    virtual void OnUploaded(PeerConnection& connection, uint32_t bytes) = 0;
    virtual bool IsThrottled() const = 0;
    virtual uint32_t GetIncomingQuota() const = 0;
    virtual uint32_t GetConnectionCount() const = 0;
    // Bytes per second; 0 for no cap.
    virtual uint64_t GetDownloadRateCap() const = 0;
    virtual uint64_t GetDownloadRate() const = 0;
    virtual uint16_t GetListeningPort() const = 0;
    // Every connection of the torrent, the caller's included.
    virtual void ForEachConnection(const std::function<void(PeerConnection&)>& visit) = 0;
    // Piece payload sent to a local peer.
    virtual void AddLocalUpload(uint32_t bytes) = 0;
    // The swarm logic of one new connection.
    virtual StorageWrapper& GetStorage() = 0;
    virtual ChokerNotes& GetChoker() = 0;
    virtual std::unique_ptr<PeerDownloadHandler> CreateDownload(PeerConnection& connection) = 0;

    // --- The session. ---
    virtual bool IsStopping() const = 0;
    // Paused for lack of disk space.
    virtual bool IsDiskPaused() const = 0;
    virtual bool IsUploadOnly() const = 0;
    // A local peer was found since the last pass.
    virtual bool LocalPeerAdded() const = 0;
    virtual bool IsPeerByDNSSD(const std::string& peerId) const = 0;
    virtual void OnPeerInterested(PeerConnection& connection) = 0;
    // One line of the session's peer log.
    virtual void PeerLog(const std::string& line) = 0;
    // Peer addresses waiting in the session's queue, as of the last pass.
    virtual uint32_t QueuedPeerCount() const = 0;
    virtual bool UsesPeerBudget() const = 0;
    // The settings' peer check: close a connection to a seed even while
    // we still download.
    virtual bool GetPeerCheckFlag() const = 0;
    virtual std::array<uint8_t, 20> GetInfoHash() const = 0;
    virtual std::array<uint8_t, 20> GetPeerId() const = 0;
    // The session's log sub-folder; empty for the base folder.
    virtual std::string GetLogFolder() const = 0;
};

}  // namespace Corvalde::Downloader
