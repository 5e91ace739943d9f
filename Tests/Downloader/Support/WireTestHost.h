// A peer connection's neighbours for the wire's tests and fuzz targets:
// a socket that records what is sent, a requester and a choker that record
// what they are told, a host whose every value is a field, and a torrent
// of N pieces on a folder (complete or empty) under a storage wrapper.
// Header only, so that the fuzz build can use it without the test support.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Bitfield.h"
#include "ChokerNotes.h"
#include "Corvalde/Sys/Hash.h"
#include "PeerConnection.h"
#include "PeerDownloadHandler.h"
#include "PeerWireHost.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader::Testing {

// Stands in for the network end of a connection. Everything a test may look at or set lives in the
// shared State, so it can still be read after the connection has destroyed its socket.
class RecordingPeerSocket : public PeerSocket {
public:
    struct State {
        std::string sent;
        uint32_t sends = 0;
        uint32_t closeCalls = 0;
        bool closed = false;
        // Set by the test to play a backlog of unsent bytes; Send leaves it alone, however much is
        // sent.
        uint64_t pending = 0;
    };
    // The state outlives the socket, which the connection owns.
    RecordingPeerSocket(std::shared_ptr<State> state, const char* remote, uint16_t remotePort, uint16_t localPort)
        : state_(std::move(state))
    {
        // The zeros matter for short text, because sscanf stops at the first part that doesn't
        // match: "10.1" gives 10.1.0.0.
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(remote, "%u.%u.%u.%u", &a, &b, &c, &d);
        NetConnMakeAddress(0, remotePort, addresses_.remote);
        const uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
        for (int i = 0; i < 4; ++i) addresses_.remote.addr[i] = bytes[i];
        NetConnMakeAddress(0, localPort, addresses_.local);
    }
    void Send(const void* data, uint32_t length) override
    {
        // The explicit length keeps zero bytes in binary messages. Sends are joined without a mark
        // between them, so a test has to split the stream by the wire's own framing; sends tells
        // how many calls made it up.
        state_->sent.append(static_cast<const char*>(data), length);
        ++state_->sends;
    }
    void Close() override
    {
        // Counts each call, while closed just stays true, so a test can tell a repeated close from
        // a single one.
        ++state_->closeCalls;
        state_->closed = true;
    }
    bool IsClosed() const override { return state_->closed; }
    void GetAddresses(Net::Conn::AddressPair& out) const override { out = addresses_; }
    uint64_t GetPendingBytes() const override { return state_->pending; }
    // The same handle for every socket, so two connections of one test can't be told apart by it.
    NetConnHandle GetHandle() const override { return 7; }

private:
    std::shared_ptr<State> state_;
    Net::Conn::AddressPair addresses_{};
};

// A requester that asks for nothing itself: it notes what the connection reports and answers from
// fields that the test sets beforehand.
class RecordingDownload : public PeerDownloadHandler {
public:
    void GotChoke() override { ++chokes; }
    void GotUnchoke() override { ++unchokes; }
    void GotHave(uint32_t index) override { haves.push_back(index); }
    void GotBitfield(const Bitfield& have) override { bitfields.push_back(have.Packed()); }
    bool GotPiece(uint32_t index, uint32_t begin, const uint8_t*, uint32_t length) override
    {
        // Notes position and length but not the payload. With completesPieces set the answer is
        // true for each block, not just for the last one of a piece.
        blocks.push_back({index, begin, length});
        return completesPieces;
    }
    bool HasEveryPiece() const override { return everyPiece; }
    uint32_t BadPieceCount() const override { return badPieces; }
    void Disconnected() override { ++disconnects; }

    uint32_t chokes = 0, unchokes = 0, disconnects = 0, badPieces = 0;
    std::vector<uint32_t> haves;
    std::vector<std::string> bitfields;
    std::vector<QueuedRequest> blocks;
    bool completesPieces = false, everyPiece = false;
};

class RecordingChoker : public ChokerNotes {
public:
    // Reads the interest at the moment of the call and adds one entry per call, so two equal
    // entries in a row mean a call without a change.
    void InterestChanged(PeerLink& connection) override { changes.push_back(connection.GetUpload().IsInterested()); }
    std::vector<bool> changes;
};

// N pieces of L bytes in one file "payload.bin" under folder, with the
// storage wrapper over it; complete writes the payload first.
class WireTorrent {
public:
    // The count is widened before multiplying, since 65536 pieces of 65536 bytes would wrap to 0
    // in 32 bits. The folder must already exist.
    WireTorrent(const std::string& folder, uint32_t pieceCount, uint32_t pieceLength, bool complete)
        : payload_(size_t(pieceCount) * pieceLength, '\0'), hashes_(size_t(pieceCount) * 20)
    {
        // A xorshift generator with a fixed seed, so payload and hashes are the same on every run.
        // The seed must not be 0, which the shifts would keep at 0 for good.
        uint32_t x = 0x2545F491u;
        for (char& c : payload_) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        // Hashes lie end to end, 20 bytes each, so piece 3 starts at byte 60. Every piece has the
        // full length; there is no short last one.
        for (uint32_t i = 0; i < pieceCount; ++i)
            Hash::SHA1::Compute(hashes_.data() + size_t(i) * 20, payload_.data() + size_t(i) * pieceLength, pieceLength);
        const std::string path = folder + "/payload.bin";
        // Both names are cleared before the storage starts, so that an empty torrent doesn't pick
        // up data from an earlier run in the same folder.
        std::remove((path + ".part").c_str());
        std::remove(path.c_str());
        if (complete) {
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fwrite(payload_.data(), 1, payload_.size(), file);
                std::fclose(file);
            }
        }
        // Filled in before the wrapper is handed a pointer to this host, so that whatever it asks
        // while starting gets these values.
        wrapperHost_.infoHash = infoHash;
        wrapperHost_.state = kStateDownloading;
        storage_.SetTrailerOwner(infoHash);
        ok_ = storage_.Initialize({{path, int64_t(payload_.size())}}, false, false);
        wrapper_.Initialize(&wrapperHost_, &storage_, 16384, hashes_.data(), pieceCount, int32_t(pieceLength), 0, true,
                            nullptr, false, false, nullptr);
    }
    bool ok() const { return ok_; }
    StorageWrapper& wrapper() { return wrapper_; }
    const std::string& payload() const { return payload_; }

    // A fixed value, not derived from the payload. A host over this torrent has to copy it into
    // its own infoHash.
    std::array<uint8_t, 20> infoHash{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                      0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1, 2, 3, 4, 5}};

private:
    std::string payload_;
    std::vector<uint8_t> hashes_;
    // The host and the storage are declared before the wrapper that gets pointers to them, so the
    // wrapper is destroyed first.
    RecordingWrapperHost wrapperHost_;
    TorrentStorage storage_;
    StorageWrapper wrapper_;
    bool ok_ = false;
};

// Its fields are independent of each other: adding to connections doesn't raise connectionCount,
// and a test that needs both sets both.
class FakeWireHost : public PeerWireHost {
public:
    explicit FakeWireHost(StorageWrapper& storage) : storage_(storage) {}

    // Makes a connection from remote:remotePort to our listening port (an
    // incoming one) over a recording socket.
    std::unique_ptr<PeerConnection> Connect(std::shared_ptr<RecordingPeerSocket::State> state,
                                            const char* remote = "10.0.0.5", uint16_t remotePort = 6881)
    {
        // The connection refers to this host, which must outlive it, and isn't added to
        // connections; the caller does that if visits should reach it. listeningPort is read here,
        // so a later change leaves this socket's local port as it was.
        return std::make_unique<PeerConnection>(
            *this, std::make_unique<RecordingPeerSocket>(std::move(state), remote, remotePort, listeningPort));
    }

    uint32_t GetKeepaliveInterval() const override { return keepaliveInterval; }
    uint32_t GetReceiveTimeout() const override { return receiveTimeout; }
    uint32_t GetPieceTimeout() const override { return pieceTimeout; }
    uint32_t GetMaxMessageLength() const override { return maxMessageLength; }
    uint32_t GetMaxConnections() const override { return maxConnections; }
    uint32_t GetConnectionsPerPeerId() const override { return connectionsPerPeerId; }
    double GetMaxRatePeriod() const override { return 20.0; }
    double GetUploadRateFudge() const override { return 5.0; }
    // The ids are a set, so the answer is 0 or 1 even if an id was noted twice, and one
    // ForgetPeerId clears it.
    uint32_t CountPeerId(const std::string& peerId) const override { return uint32_t(seenPeerIds.count(peerId)); }
    bool IsDirty(const std::string& address) const override { return dirty.count(address) != 0; }
    void AddDirty(const std::string& address) override { dirty.insert(address); }
    void NoteSeenPeerId(const std::string& peerId) override { seenPeerIds.insert(peerId); }
    void ForgetPeerId(const std::string& peerId) override { seenPeerIds.erase(peerId); }
    void NoteIncoming() override { ++incoming; }
    void OnConnectionMade(PeerConnection&) override { ++made; }
    void OnUploaded(PeerConnection&, uint32_t bytes) override { uploaded += bytes; }
    bool IsThrottled() const override { return throttled; }
    uint32_t GetIncomingQuota() const override { return incomingQuota; }
    uint32_t GetConnectionCount() const override { return connectionCount; }
    uint64_t GetDownloadRateCap() const override { return downloadRateCap; }
    uint64_t GetDownloadRate() const override { return downloadRate; }
    uint16_t GetListeningPort() const override { return listeningPort; }
    void ForEachConnection(const std::function<void(PeerConnection&)>& visit) override
    {
        // The visitor must not add or remove entries of connections, which would invalidate this
        // loop's iterators.
        for (PeerConnection* connection : connections) visit(*connection);
    }
    void AddLocalUpload(uint32_t bytes) override { localUploaded += bytes; }
    StorageWrapper& GetStorage() override { return storage_; }
    ChokerNotes& GetChoker() override { return choker; }
    std::unique_ptr<PeerDownloadHandler> CreateDownload(PeerConnection&) override
    {
        auto download = std::make_unique<RecordingDownload>();
        // Taken before ownership passes to the caller. The pointer is valid only as long as that
        // download lives, and the next CreateDownload replaces it.
        lastDownload = download.get();
        return download;
    }
    bool IsStopping() const override { return stopping; }
    bool IsDiskPaused() const override { return diskPaused; }
    bool IsUploadOnly() const override { return uploadOnly; }
    bool LocalPeerAdded() const override { return false; }
    bool IsPeerByDNSSD(const std::string&) const override { return false; }
    void OnPeerInterested(PeerConnection&) override { ++interested; }
    void PeerLog(const std::string& line) override { peerLog.push_back(line); }
    uint32_t QueuedPeerCount() const override { return queuedPeers; }
    bool UsesPeerBudget() const override { return peerBudget; }
    bool GetPeerCheckFlag() const override { return peerCheckFlag; }
    std::array<uint8_t, 20> GetInfoHash() const override { return infoHash; }
    std::array<uint8_t, 20> GetPeerId() const override { return peerId; }
    std::string GetLogFolder() const override { return ""; }

    // The 68 bytes a peer with this id sends for infoHash.
    std::string Handshake(const std::string& remotePeerId = "-XX0001-abcdefghijkl") const
    {
        // The first byte, 0x13, is 19, the length of the protocol name. With 8 reserved bytes, the
        // hash and the id this makes 1 + 19 + 8 + 20 + 20 = 68.
        std::string bytes = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
        bytes.append(reinterpret_cast<const char*>(infoHash.data()), 20);
        // A longer id is cut to 20 bytes, but a shorter one isn't padded: 5 bytes give a handshake
        // of 53, which suits a test of a partial one.
        return bytes + remotePeerId.substr(0, 20);
    }

    uint32_t keepaliveInterval = 40, receiveTimeout = 180, pieceTimeout = 300, maxMessageLength = 131072;
    uint32_t maxConnections = 55, connectionsPerPeerId = 1, incomingQuota = 55, connectionCount = 1;
    uint64_t downloadRateCap = 0, downloadRate = 0, uploaded = 0, localUploaded = 0;
    uint16_t listeningPort = 6881;
    bool throttled = false, stopping = false, diskPaused = false, uploadOnly = false, peerBudget = false,
         peerCheckFlag = false;
    uint32_t queuedPeers = 0, incoming = 0, made = 0, interested = 0;
    std::set<std::string> dirty, seenPeerIds;
    std::vector<std::string> peerLog;
    std::vector<PeerConnection*> connections;
    // All zeros until the test sets it; Handshake uses the value it has at the time of the call.
    std::array<uint8_t, 20> infoHash{};
    // Differs from the default id in Handshake, so a default peer doesn't look like a connection
    // to ourselves.
    std::array<uint8_t, 20> peerId{{'-', 'C', 'V', '0', '0', '0', '1', '-', 'o', 'u',
                                    'r', 's', 'e', 'l', 'f', '0', '0', '0', '0', '1'}};
    RecordingChoker choker;
    RecordingDownload* lastDownload = nullptr;

private:
    StorageWrapper& storage_;
};

}  // namespace Corvalde::Downloader::Testing
