// A requester over a real storage wrapper in a temporary folder, with fake
// links for its peers: what the requester, picker and choker tests share.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "DownloadProgressMeter.h"
#include "FakePeerLink.h"
#include "FakeSwarmHost.h"
#include "PieceRequester.h"
#include "PiecePicker.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TempFolder.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader::Testing {

// The link is owned here. download is borrowed from the requester that made it, so it must not be
// used once the requester is gone.
struct RigPeer {
    std::unique_ptr<FakePeerLink> link;
    PeerDownload* download = nullptr;
};

// Construct, adjust host.settings, call Start, then AddPeer, which dereferences the requester that
// Start creates.
class RequesterRig {
public:
    // pieces of pieceLength bytes in blocks of requestSize; the settings of
    // host (bounds, window) must be set before Start.
    RequesterRig(uint32_t pieces, uint32_t pieceLength, uint32_t requestSize)
        : pieces_(pieces), pieceLength_(pieceLength), requestSize_(requestSize)
    {
        host.settings.requestSize = requestSize;
        payload.resize(std::size_t(pieces) * pieceLength);
        // Xorshift generator with a fixed seed, so the payload is the same on every run. The seed
        // must not be zero, because a zero state would stay zero and fill the payload with zeros.
        uint32_t x = 2463534242u;
        for (char& c : payload) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        // One 20-byte SHA-1 digest per piece, with piece i at offset i * 20.
        hashes_.resize(std::size_t(pieces) * 20);
        for (uint32_t i = 0; i < pieces; ++i)
            Hash::SHA1::Compute(hashes_.data() + i * 20, payload.data() + std::size_t(i) * pieceLength, pieceLength);
    }
    ~RequesterRig()
    {
        // The requester refers to the links and the wrapper, and the wrapper to the storage, so
        // users go before what they use. Implicit destruction would run the other way round for
        // peers, and would free stop_ and hashes_ before the wrapper that was given their
        // addresses.
        requester.reset();
        peers.clear();
        wrapper.reset();
        storage.reset();
    }

    void Start()
    {
        wrapperHost.state = kStateDownloading;
        wrapperHost.meter = &progress;
        storage = std::make_unique<TorrentStorage>();
        storage->Initialize({{folder.File("payload.bin"), int64_t(payload.size())}}, false, false);
        wrapper = std::make_unique<StorageWrapper>();
        // The block size comes from the constructor argument, so a later change to
        // host.settings.requestSize does not reach the wrapper.
        wrapper->Initialize(&wrapperHost, storage.get(), requestSize_, hashes_.data(), pieces_, int32_t(pieceLength_),
                            0, true, &stop_, false, false, nullptr);
        picker = std::make_unique<PiecePicker>(pieces_, int32_t(host.settings.pickerParameter));
        RequesterMeters meters;
        meters.progress = &progress;
        requester = std::make_unique<PieceRequester>(host, *wrapper, *picker, pieces_, meters);
    }

    // A connected peer with the given pieces (all when empty), choking us.
    RigPeer& AddPeer(const std::vector<uint32_t>& has = {}, bool ownKind = false)
    {
        RigPeer peer;
        peer.link = std::make_unique<FakePeerLink>();
        // The explicit length 5 keeps the embedded zero byte; with the 15 fillers the id has 20
        // bytes.
        if (ownKind) peer.link->peerId = std::string("CVL\0\x02", 5) + std::string(15, 'r');
        peer.download = &requester->MakeDownload(*peer.link);
        peers.push_back(std::move(peer));
        Bitfield bits(pieces_);
        // An empty list means every piece, so this parameter cannot describe a peer that has none.
        if (has.empty())
            for (uint32_t i = 0; i < pieces_; ++i) bits.Set(i);
        for (const uint32_t i : has) bits.Set(i);
        peers.back().download->GotBitfield(bits);
        return peers.back();
    }

    // The block's bytes, as the peer sends them.
    const uint8_t* Block(const RequestRecord& r) const
    {
        // With 32768-byte pieces, piece 2 at begin 16384 starts at 2 * 32768 + 16384 = 81920. The
        // record must lie within the payload, as nothing is checked here.
        return reinterpret_cast<const uint8_t*>(payload.data()) + std::size_t(r.piece) * pieceLength_ + r.begin;
    }
    bool Answer(RigPeer& peer, const RequestRecord& r) { return peer.download->GotPiece(r.piece, r.begin, Block(r), r.length); }

    FakeSwarmHost host;
    RecordingWrapperHost wrapperHost;
    DownloadProgressMeter progress{0};
    Installer::Testing::TempFolder folder;
    std::string payload;
    std::unique_ptr<TorrentStorage> storage;
    std::unique_ptr<StorageWrapper> wrapper;
    std::unique_ptr<PiecePicker> picker;
    std::unique_ptr<PieceRequester> requester;
    // A deque keeps references to earlier elements valid when one is appended, so the result of
    // AddPeer survives further AddPeer calls.
    std::deque<RigPeer> peers;

private:
    uint32_t pieces_;
    uint32_t pieceLength_;
    uint32_t requestSize_;
    std::vector<uint8_t> hashes_;
    volatile uint8_t stop_ = 0;
};

}  // namespace Corvalde::Downloader::Testing
