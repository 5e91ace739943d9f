// The connection manager of one BitTorrent session: its listening port and
// every peer connection of the download.
//
// 1. The network thread reaches it only through OnNetworkEvent, and only
//    while the process-wide registry lists it (ConnectionRegistry.h). An
//    accepted or opened connection becomes a PeerConnection unless its
//    address is blocked, the limit of connections is reached or the handle
//    is known; otherwise it is closed at once. Received bytes are appended
//    to their connection and wake the session's loop when they give it a
//    message to handle.
// 2. The session's thread pumps every connection on each pass, in handle
//    order, and deletes the closed ones, keeping their records for 15 s.
//    Requester objects are attached on that thread, never on the network
//    thread: the requester has no lock of its own.
// 3. StartConnection dials an address unless the manager is closed, the
//    address is this machine's own at our listening port, the session
//    blocks it, a connect to it started under 60 s ago or failed under
//    600 s ago, or our own connect to it is pending or connected.
// 4. Uploads pause while the 8-s upload rate exceeds the limit, until the
//    meter's window has let enough bytes go for it to be back at the limit
//    (at most 20 s, in whole seconds).
// 5. Close idles the listener, waits until no callback is inside the
//    manager and drops every connection; Reopen undoes it.
// 6. Lock order: the session's lock, then this manager's; the network
//    thread takes the registry's mutex alone, then this manager's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Glue/NetConn.h"
#include "LocalAddresses.h"
#include "PeerConnection.h"
#include "PeerWireHost.h"
#include "SessionConnections.h"

namespace Corvalde::Downloader {

class BitTorrentSession;
class Choker;
class PieceRequester;
class RateMeasure;
class StorageWrapper;

// What the manager works with besides its session; the session owns all.
struct ConnectionManagerParts {
    PieceRequester* requester = nullptr;
    Choker* choker = nullptr;
    StorageWrapper* storage = nullptr;
    RateMeasure* uploadMeasure = nullptr;
    RateMeasure* localUploadMeasure = nullptr;
    RateMeasure* fastUploadMeasure = nullptr;
};

class ConnectionManager final : public SessionConnections, public PeerWireHost {
public:
    // The values come from the session's settings: limits, time-outs,
    // maximum message length, rate window and fudge, connections per peer.
    ConnectionManager(BitTorrentSession& session, const ConnectionManagerParts& parts);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // The connection layer's callback; user is the manager. False when the
    // event was not handled (unknown or closed manager, other events).
    static bool OnNetworkEvent(NetConnHandle handle, const Net::Conn::AddressPair* addresses, uint32_t event,
                               void* user, const uint8_t* data, uint32_t* length);

    // --- SessionConnections ---
    bool Listen(uint16_t port, bool exactPort) override;
    void Reopen() override;
    void Close() override;
    bool IsClosed() const override { return closed_.load(); }
    bool ProcessConnections() override;
    void Rechoke() override;
    std::vector<PeerInfo> CollectPeerRecords(bool downloadingAllowed, HttpPieceSource* source) override;
    void DumpConnectionInfo() override;
    uint32_t CountConnections() const override { return connectionCount_.load(); }
    uint32_t CountIncoming() const override { return CountIncoming(nullptr, nullptr); }
    uint32_t CountInterested() const override;
    bool HadIncoming() const override { return hadIncoming_.load(); }
    uint32_t GetSeenPeerCount() const override;
    void SetUploadLimit(uint32_t limit) override;
    void SetDownloadLimit(uint32_t limit) override;
    bool StartConnection(const PeerAddress& peer) override;
    // For the connection count of the session's last statistics pass.
    bool IsAtConnectionLimit() const override;

    bool StartConnection(const std::string& ipText, uint32_t port);
    bool IsAtConnectionLimit(uint32_t count) const;
    // Split by the remote address inside or outside the local networks
    // (10/8, 172.16/12, 192.168/16); either out may be null.
    uint32_t CountIncoming(uint32_t* nonLocal, uint32_t* local) const;
    void OnUploaded(uint32_t bytes);
    uint16_t GetListenPort() const { return listenPort_; }
    const LocalAddresses& GetLocalAddresses() const { return localAddresses_; }
    // The connection table as DumpConnectionInfo prints it.
    std::string FormatConnectionInfo() const;

    // --- PeerWireHost ---
    uint32_t GetKeepaliveInterval() const override { return keepAliveSeconds_; }
    uint32_t GetReceiveTimeout() const override { return receiveTimeoutSeconds_; }
    uint32_t GetPieceTimeout() const override { return pieceTimeoutSeconds_; }
    uint32_t GetMaxMessageLength() const override { return maxMessageLength_; }
    uint32_t GetMaxConnections() const override { return maxConnections_; }
    uint32_t GetConnectionsPerPeerId() const override { return connectionsPerPeer_; }
    double GetMaxRatePeriod() const override { return ratePeriod_; }
    double GetUploadRateFudge() const override { return fudge_; }
    uint32_t CountPeerId(const std::string& peerId) const override;
    bool IsDirty(const std::string& addressText) const override;
    void AddDirty(const std::string& addressText) override;
    void NoteSeenPeerId(const std::string& peerId) override;
    void ForgetPeerId(const std::string& peerId) override;
    void NoteIncoming() override { hadIncoming_.store(true); }
    void OnConnectionMade(PeerConnection& connection) override;
    void OnUploaded(PeerConnection& connection, uint32_t bytes) override;
    bool IsThrottled() const override { return throttled_.load(); }
    uint32_t GetIncomingQuota() const override;
    uint32_t GetConnectionCount() const override { return connectionCount_.load(); }
    uint64_t GetDownloadRateCap() const override { return downloadLimit_.load(); }
    uint64_t GetDownloadRate() const override;
    uint16_t GetListeningPort() const override { return listenPort_; }
    void ForEachConnection(const std::function<void(PeerConnection&)>& visit) override;
    void AddLocalUpload(uint32_t bytes) override;
    StorageWrapper& GetStorage() override { return storage_; }
    ChokerNotes& GetChoker() override;
    std::unique_ptr<PeerDownloadHandler> CreateDownload(PeerConnection& connection) override;
    bool IsStopping() const override;
    bool IsDiskPaused() const override;
    bool IsUploadOnly() const override;
    bool LocalPeerAdded() const override;
    bool IsPeerByDNSSD(const std::string& peerId) const override;
    void OnPeerInterested(PeerConnection& connection) override;
    void PeerLog(const std::string& line) override;
    uint32_t QueuedPeerCount() const override;
    bool UsesPeerBudget() const override;
    bool GetPeerCheckFlag() const override;
    std::array<uint8_t, 20> GetInfoHash() const override;
    std::array<uint8_t, 20> GetPeerId() const override;
    std::string GetLogFolder() const override;

private:
    static void NetworkCallback(NetConnHandle handle, const Net::Conn::AddressPair* addresses, uint32_t event,
                                void* user, const uint8_t* data, uint32_t* length);
    void OnConnected(NetConnHandle handle);
    void OnConnectionLost(NetConnHandle handle);
    void OnData(NetConnHandle handle, const uint8_t* data, uint32_t length);
    bool IsBlocked(uint32_t address) const;
    // Erases the connection at it and deletes it; under the lock.
    void RemoveConnection(std::map<NetConnHandle, std::unique_ptr<PeerConnection>>::iterator it, bool keepRecord);
    void Unthrottle();

    BitTorrentSession& session_;
    PieceRequester& requester_;
    Choker& choker_;
    StorageWrapper& storage_;
    RateMeasure& uploadMeasure_;
    RateMeasure* localUploadMeasure_;
    RateMeasure* fastUploadMeasure_;

    std::atomic<uint32_t> uploadLimit_;
    std::atomic<uint64_t> downloadLimit_{0};
    uint32_t keepAliveSeconds_, receiveTimeoutSeconds_, pieceTimeoutSeconds_;
    uint32_t maxMessageLength_;
    double ratePeriod_, fudge_;
    uint32_t maxConnections_;
    uint32_t connectionsPerPeer_;

    uint16_t listenPort_ = 0;
    std::atomic<bool> throttled_{false};
    std::atomic<bool> hadIncoming_{false};
    bool listening_ = false;
    std::atomic<bool> closed_{false};
    uint32_t throttleEnd_ = 0;
    uint32_t nextPrune_ = 0;
    LocalAddresses localAddresses_;

    mutable std::recursive_mutex lock_;
    // Notified, under the lock, whenever a callback leaves the manager.
    std::condition_variable_any idle_;
    std::map<NetConnHandle, std::unique_ptr<PeerConnection>> connections_;
    std::atomic<uint32_t> connectionCount_{0};
    std::vector<PeerInfo> closedRecords_;
    PeerInfo directRecord_;
    std::set<std::string> seenPeers_;
    std::vector<std::string> dirtyPeers_;
    // Our connects whose connection has not arrived yet, by handle.
    std::map<NetConnHandle, std::string> dialling_;
    // Callbacks between the registry's test and their end; raised under the
    // registry's mutex, lowered under the lock.
    std::atomic<uint32_t> busy_{0};
};

// What the connection layer's history of an address and port says of a
// new attempt: a connect started under 60 s ago is still being tried, a
// failure under 600 s ago is not retried yet.
enum class ConnectVerdict { kConnect, kAlreadyTrying, kPreviouslyFailed };
ConnectVerdict JudgeAddressHistory(bool known, uint32_t code, uint32_t ageMs);

// The session's default connections factory.
std::unique_ptr<SessionConnections> MakeConnectionManager(BitTorrentSession& session);

}  // namespace Corvalde::Downloader
