// A test-only stand-in for the connection manager, the requester and the
// choker of one torrent, so that the peer wire can meet real peers before
// the swarm logic exists. No product code links it.
//
// 1. It owns the PeerConnections of the torrent: those the connection
//    layer accepts on its port and those it opens; closed ones are kept
//    for their figures.
// 2. One thread pumps every connection every 10 ms, and at once when
//    bytes arrive: the wire, not the pass, should set the pace it is
//    measured at. The layer's callbacks put received bytes into an inbox
//    that the next pass hands over, so the network thread never waits
//    for a pass; everything else runs under the harness lock.
// 3. Every interested peer is unchoked (unless chokeAll).
// 4. Its requester asks for the blocks of the pieces the peer has, in
//    index order, keeping `pipeline` requests outstanding. With countOnly
//    the blocks are counted, not stored (the benchmark's leech).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChokerNotes.h"
#include "Glue/NetConn.h"
#include "PeerConnection.h"
#include "PeerWireHost.h"

namespace Corvalde::Downloader::Testing {

struct WireHarnessOptions {
    uint32_t pipeline = 256;
    uint32_t requestSize = 16384;
    bool chokeAll = false;
    // The configured receive time-out; bypassFloor applies it as given.
    uint32_t receiveTimeout = 180;
    bool bypassFloor = false;
    bool countOnly = false;
};

struct WireHarnessStats {
    uint32_t handshakes = 0;
    uint32_t piecesIn = 0;   // pieces completed from peers
    uint32_t piecesOut = 0;  // piece messages sent
    uint64_t bytesIn = 0;    // piece payload received
    uint64_t bytesOut = 0;   // piece payload sent
    uint32_t closedByUs = 0;  // for a fault: neither the peer's close nor a seed-to-seed one
    uint32_t seedCloses = 0;
    uint32_t maxQueue = 0;   // the longest upload queue a peer built
    uint32_t badPieces = 0;
    std::string closeReason;
    bool complete = false;
    bool storageFailed = false;
};

class WireHarness : public PeerWireHost, public ChokerNotes {
public:
    WireHarness(StorageWrapper& storage, const std::array<uint8_t, 20>& infoHash, const WireHarnessOptions& options);
    ~WireHarness() override;
    WireHarness(const WireHarness&) = delete;
    WireHarness& operator=(const WireHarness&) = delete;

    bool Listen(uint16_t port);
    // address in host order.
    bool Connect(uint32_t address, uint16_t port);
    // Starts the pump thread.
    void Start();
    void Stop();
    WireHarnessStats GetStats();
    // True once every block was received (countOnly) or the storage is complete.
    bool IsComplete();

    // --- PeerWireHost ---
    uint32_t GetKeepaliveInterval() const override { return 40; }
    uint32_t GetReceiveTimeout() const override { return options_.receiveTimeout; }
    uint32_t GetPieceTimeout() const override { return 300; }
    uint32_t GetMaxMessageLength() const override { return 131072; }
    uint32_t GetMaxConnections() const override { return 55; }
    uint32_t GetConnectionsPerPeerId() const override { return 1; }
    double GetMaxRatePeriod() const override { return 20.0; }
    double GetUploadRateFudge() const override { return 5.0; }
    uint32_t CountPeerId(const std::string& peerId) const override;
    bool IsDirty(const std::string& addressText) const override;
    void AddDirty(const std::string& addressText) override;
    void NoteSeenPeerId(const std::string& peerId) override;
    void ForgetPeerId(const std::string& peerId) override;
    void NoteIncoming() override {}
    void OnConnectionMade(PeerConnection& connection) override;
    void OnUploaded(PeerConnection& connection, uint32_t bytes) override;
    bool IsThrottled() const override { return false; }
    uint32_t GetIncomingQuota() const override { return 55; }
    uint32_t GetConnectionCount() const override;
    uint64_t GetDownloadRateCap() const override { return 0; }
    uint64_t GetDownloadRate() const override { return 0; }
    uint16_t GetListeningPort() const override { return listenPort_; }
    void ForEachConnection(const std::function<void(PeerConnection&)>& visit) override;
    void AddLocalUpload(uint32_t) override {}
    StorageWrapper& GetStorage() override { return storage_; }
    ChokerNotes& GetChoker() override { return *this; }
    std::unique_ptr<PeerDownloadHandler> CreateDownload(PeerConnection& connection) override;
    bool IsStopping() const override { return false; }
    bool IsDiskPaused() const override { return false; }
    bool IsUploadOnly() const override { return false; }
    bool LocalPeerAdded() const override { return false; }
    bool IsPeerByDNSSD(const std::string&) const override { return false; }
    void OnPeerInterested(PeerConnection&) override {}
    void PeerLog(const std::string&) override {}
    uint32_t QueuedPeerCount() const override { return 0; }
    bool UsesPeerBudget() const override { return false; }
    bool GetPeerCheckFlag() const override { return false; }
    std::array<uint8_t, 20> GetInfoHash() const override { return infoHash_; }
    std::array<uint8_t, 20> GetPeerId() const override { return peerId_; }
    std::string GetLogFolder() const override { return ""; }

    // --- ChokerNotes ---
    void InterestChanged(PeerLink& connection) override;

    // The harness requester's shared state.
    struct Blocks;

private:
    static void OnEvent(NetConnHandle handle, const Net::Conn::AddressPair* addresses, uint32_t event, void* user,
                        const uint8_t* data, uint32_t* length);
    void PumpLoop();

    StorageWrapper& storage_;
    std::array<uint8_t, 20> infoHash_;
    std::array<uint8_t, 20> peerId_;
    WireHarnessOptions options_;
    uint16_t listenPort_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Bytes the layer delivered, handed to their connections at the start
    // of the next pass; under inboxLock_, as are arrived_ and stopWait_.
    struct Arrival {
        NetConnHandle handle;
        std::vector<uint8_t> bytes;
    };
    std::mutex inboxLock_;
    std::vector<Arrival> inbox_;
    bool arrived_ = false;
    bool stopWait_ = false;
    std::thread thread_;
    std::vector<std::unique_ptr<PeerConnection>> connections_;
    std::vector<std::string> seenPeerIds_;
    std::vector<std::string> dirty_;
    std::set<PeerConnection*> released_;
    std::unique_ptr<Blocks> blocks_;
    WireHarnessStats stats_;
};

}  // namespace Corvalde::Downloader::Testing
