// The peer wire's messages: dispatch of ids 0-8 and every sender.
#include <cstring>
#include <string>

#include "Bitfield.h"
#include "PeerConnection.h"
#include "PeerDownloadHandler.h"
#include "PeerWireHost.h"
#include "StorageWrapper.h"

namespace Corvalde::Downloader {

namespace {

// These values go on the wire as they are, so renumbering one changes the protocol.
enum : uint8_t {
    kChoke = 0,
    kUnchoke = 1,
    kInterested = 2,
    kNotInterested = 3,
    kHave = 4,
    kBitfield = 5,
    kRequest = 6,
    kPiece = 7,
    kCancel = 8,
};

// Nineteen characters plus a terminating zero; SendHandshake copies 19 so that the zero stays off
// the wire.
constexpr char kProtocol[] = "BitTorrent protocol";

// The wire is big-endian: 00 00 01 02 reads as 258. Each byte is widened before its shift, since a
// plain int shifted by 24 could reach the sign bit. The four bytes are read unchecked, so the
// caller tests the message length first.
uint32_t ReadBig32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Returns the place after the four bytes so that calls can nest; the innermost call runs first and
// writes the first field.
uint8_t* PutBig32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
    return p + 4;
}

std::string Triple(uint32_t a, uint32_t b, uint32_t c)
{
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

}  // namespace

// Takes one message without its length prefix. length counts the id byte, so the payload has
// length - 1 bytes. The cases that read a payload check its length first, and a failed check
// closes the connection.
void PeerConnection::Dispatch(const uint8_t* message, uint32_t length)
{
    // A keep-alive has no id byte, so this test has to come before message[0] is read.
    if (length == 0) {
        // Logged so that a peer's keep-alive gaps can be read back.
        Log("recv keepalive");
        return;
    }
    const uint8_t id = message[0];
    const uint8_t* payload = message + 1;
    const uint32_t pieces = storage_.GetPieceCount();
    switch (id) {
    case kChoke:
        Log("recv choke");
        download_->GotChoke();
        return;
    case kUnchoke:
        Log("recv unchoke");
        download_->GotUnchoke();
        return;
    case kInterested:
        Log("recv interested");
        upload_->GotInterested();
        host_.OnPeerInterested(*this);
        return;
    case kNotInterested:
        Log("recv not interested");
        upload_->GotNotInterested();
        return;
    case kHave: {
        if (length != 5) return CloseFor("Invalid size for a have msg:" + std::to_string(length));
        const uint32_t index = ReadBig32(payload);
        Log("recv have " + std::to_string(index));
        // The last valid index is pieces - 1, so an index equal to the count is refused too.
        if (index >= pieces) return CloseFor("peer sent a HAVE for a piece > numPieces!");
        download_->GotHave(index);
        return;
    }
    case kBitfield: {
        Log("recv bitfield");
        // With 10 pieces, one payload byte gives 8 bits and is refused, while two give 16 and
        // pass. Without this test the loop below could read past the message.
        if (uint64_t(length - 1) * 8 < pieces) return CloseFor("bitfield received was too small!");
        // Spare bits and spare bytes are the peer's business.
        Bitfield have(pieces);
        // The high bit of byte 0 stands for piece 0. Piece 9 is found in byte 1 under the mask
        // 0x80 >> 1 = 0x40.
        for (uint32_t i = 0; i < pieces; ++i)
            if (payload[i / 8] & (0x80 >> (i % 8))) have.Set(i);
        Log("peer missing total: " + std::to_string(have.Missing()) + " of " + std::to_string(pieces));
        download_->GotBitfield(have);
        return;
    }
    case kRequest: {
        // One id byte and three four-byte fields make 13, which keeps the three reads inside the
        // message.
        if (length != 13) return CloseFor("Invalid size for a request msg:" + std::to_string(length));
        const uint32_t index = ReadBig32(payload), begin = ReadBig32(payload + 4), size = ReadBig32(payload + 8);
        Log("recv request: " + Triple(index, begin, size));
        if (index >= pieces) return CloseFor("Request asked for piece > numPieces:" + std::to_string(index));
        upload_->GotRequest(index, begin, size);
        return;
    }
    case kPiece: {
        // Id, index and begin take 9 bytes, so this refuses an empty block and also keeps length -
        // 9 from wrapping around.
        if (length <= 9) return CloseFor("Invalid size for a piece msg:" + std::to_string(length));
        const uint32_t index = ReadBig32(payload), begin = ReadBig32(payload + 4), size = length - 9;
        const std::string line = "recv piece: " + Triple(index, begin, size);
        Log(line);
        host_.PeerLog(line);
        // Time and bytes are noted before the checks below, so a block that is then refused or
        // dropped still counts here.
        lastPieceTime_ = WireSeconds();
        downloaded_ += size;
        // Has to precede the range check, which looks up the length of this piece.
        if (index >= pieces) return CloseFor("Piece msg index > numPieces:" + std::to_string(index));
        // The requester trusts a block to lie inside its piece.
        if (uint64_t(begin) + size > storage_.GetPieceLength(index)) return CloseFor("Invalid piece block");
        // During a disk pause the block is dropped before the requester sees it, and the
        // connection stays open.
        if (host_.IsDiskPaused()) return;
        // On true, every connection of the torrent, this one included, is told of the piece with a
        // have.
        if (download_->GotPiece(index, begin, payload + 8, size))
            host_.ForEachConnection([index](PeerConnection& connection) { connection.SendHave(index); });
        return;
    }
    case kCancel: {
        if (length != 13) return CloseFor("Invalid size for a cancel msg:" + std::to_string(length));
        const uint32_t index = ReadBig32(payload), begin = ReadBig32(payload + 4), size = ReadBig32(payload + 8);
        if (index >= pieces) return CloseFor("Cancel index > numPieces:" + std::to_string(index));
        Log("recv cancel: " + Triple(index, begin, size));
        upload_->GotCancel(index, begin, size);
        return;
    }
    default:
        CloseFor("got unknown message");
        return;
    }
}

void PeerConnection::SendMessage(uint8_t id)
{
    // Indexed by the message id, so SendMessage may only be called with ids 0 to 3, in this order.
    static const char* const kLines[] = {"sent choke", "sent unchoke", "sent interested", "sent not interested"};
    if (closed_) return;
    uint8_t bytes[5] = {0, 0, 0, 1, id};
    socket_->Send(bytes, sizeof bytes);
    Log(kLines[id]);
}

void PeerConnection::SendChoke() { SendMessage(kChoke); }
void PeerConnection::SendUnchoke() { SendMessage(kUnchoke); }
void PeerConnection::SendInterested() { SendMessage(kInterested); }
void PeerConnection::SendNotInterested() { SendMessage(kNotInterested); }

void PeerConnection::SendKeepalive()
{
    if (closed_) return;
    const uint8_t bytes[4] = {0, 0, 0, 0};
    socket_->Send(bytes, sizeof bytes);
    Log("sent keepalive");
}

// The bytes go out as given, so packed must already have piece 0 in the high bit of its first
// byte. The prefix also counts the id: 2 packed bytes give a length of 3.
void PeerConnection::SendBitfield(const std::string& packed)
{
    if (closed_) return;
    uint8_t head[5];
    PutBig32(head, static_cast<uint32_t>(packed.size() + 1));
    head[4] = kBitfield;
    socket_->Send(head, sizeof head);
    socket_->Send(packed.data(), static_cast<uint32_t>(packed.size()));
    Log("sent bitfield");
}

// Request and cancel differ only in the id: a prefix of 13, the id and three fields, 4 + 13 = 17
// bytes in all.
void PeerConnection::SendBlockMessage(uint8_t id, uint32_t index, uint32_t begin, uint32_t length)
{
    if (closed_) return;
    uint8_t bytes[17];
    uint8_t* p = PutBig32(bytes, 13);
    *p++ = id;
    PutBig32(PutBig32(PutBig32(p, index), begin), length);
    socket_->Send(bytes, sizeof bytes);
    Log((id == kRequest ? "sent request: " : "sent cancel: ") + Triple(index, begin, length));
}

void PeerConnection::SendRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    SendBlockMessage(kRequest, index, begin, length);
}

void PeerConnection::SendCancel(uint32_t index, uint32_t begin, uint32_t length)
{
    SendBlockMessage(kCancel, index, begin, length);
}

// Dispatch calls this in a loop over all connections; the closed check lets that loop run without
// a filter of its own.
void PeerConnection::SendHave(uint32_t index)
{
    if (closed_) return;
    uint8_t bytes[9];
    uint8_t* p = PutBig32(bytes, 5);
    *p++ = kHave;
    PutBig32(p, index);
    socket_->Send(bytes, sizeof bytes);
    Log("sent have: " + std::to_string(index));
}

// The prefix covers header and block together, so nothing may be sent between the two Send calls.
// A block of 16384 bytes gets the prefix 16393: the block plus 9 for id, index and begin.
void PeerConnection::SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length)
{
    if (closed_) return;
    uint8_t head[13];
    uint8_t* p = PutBig32(head, length + 9);
    *p++ = kPiece;
    PutBig32(PutBig32(p, index), begin);
    socket_->Send(head, sizeof head);
    socket_->Send(data, length);
    const std::string triple = Triple(index, begin, length);
    Log("sent piece: " + triple);
    // Only block bytes are counted, not the 13 header bytes, and a closed connection has returned
    // above without counting.
    uploaded_ += length;
    host_.OnUploaded(*this, length);
    if (localPeer_) host_.AddLocalUpload(length);
    host_.PeerLog("sent piece " + triple + " to " + addressText_);
}

// The layout is 68 bytes: the name's length at 0, the name at 1, eight reserved bytes at 20, the
// info hash at 28 and the peer id at 48. The initializer zeroes all but the first byte, which is
// what fills the reserved ones.
void PeerConnection::SendHandshake()
{
    if (closed_) return;
    uint8_t bytes[kHandshakeLength] = {19};
    std::memcpy(bytes + 1, kProtocol, 19);
    const std::array<uint8_t, 20> infoHash = host_.GetInfoHash(), peerId = host_.GetPeerId();
    std::memcpy(bytes + 28, infoHash.data(), 20);
    std::memcpy(bytes + 48, peerId.data(), 20);
    socket_->Send(bytes, sizeof bytes);
    Log("sent handshake");
}

}  // namespace Corvalde::Downloader
