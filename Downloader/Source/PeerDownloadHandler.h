// What the peer wire tells the requester of one peer (its download side).
// The connection owns its handler; the connection manager makes it.
#pragma once

#include <cstdint>

namespace Corvalde::Downloader {

class Bitfield;

class PeerDownloadHandler {
public:
    virtual ~PeerDownloadHandler() = default;

    virtual void GotChoke() = 0;
    virtual void GotUnchoke() = 0;
    // index is below the torrent's piece count.
    virtual void GotHave(uint32_t index) = 0;
    // Exactly as many pieces as the torrent has.
    virtual void GotBitfield(const Bitfield& have) = 0;
    // A block inside piece index (begin + length within the piece's
    // length); true when it completed the piece.
    virtual bool GotPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length) = 0;
    // The peer has every piece, as far as its haves and bitfield say.
    virtual bool HasEveryPiece() const = 0;
    // Pieces from this peer that failed verification.
    virtual uint32_t BadPieceCount() const = 0;
    // The connection is going away: give back everything asked of it.
    virtual void Disconnected() = 0;

    // The requester's part of the connection dump (PeerInfo). A handler
    // without them reports zeros.
    virtual bool IsChoked() const { return false; }
    virtual bool IsInterested() const { return false; }
    virtual double GetRate() const { return 0.0; }
    // The fraction of the torrent's pieces that the peer has, 0 to 1.
    virtual double PeerCompletion() const { return 0.0; }
    // Requests sent and not yet answered.
    virtual uint32_t ActiveRequestCount() const { return 0; }
};

}  // namespace Corvalde::Downloader
