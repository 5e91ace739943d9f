/*
 * Drives one PeerConnection through its BitTorrent wire traffic: raw bytes are fed in, a pump pass
 * handles them, and the tests compare the bytes sent, the close reason and the counters of the
 * fake host. Start must come first, since it builds the torrent, host and connection that the
 * other helpers use; Accept then gets past the handshake, and Unchoked opens the upload side.
 * Fixture and socket share one recorded state, which the helpers clear so that a test sees new
 * bytes only. Loops over cases put in a fresh state before they call Start, because Start connects
 * with the current one.
 */
#include "PeerConnection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FakeClock.h"
#include "LogFolderScope.h"
#include "TempFolder.h"
#include "WireTestHost.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;
using Testing::FakeClock;
using Testing::FakeWireHost;
using Testing::RecordingPeerSocket;
using Testing::WireTorrent;

// A piece is two blocks of 16384 bytes, so the bitfield for 64 pieces fills exactly 8 bytes with
// no bits left over.
constexpr uint32_t kPieces = 64, kPieceLength = 32768;

// Big-endian, the byte order of the wire: 0x01020304 gives 01 02 03 04. The braces build the
// string from four chars, so zero bytes stay in it.
std::string Big32(uint32_t value)
{
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// The length counts the id byte and the payload but not its own four bytes. A request has 12
// payload bytes, so its length is 13 and the frame takes 17 bytes.
std::string Message(uint8_t id, const std::string& payload = {})
{
    return Big32(uint32_t(payload.size() + 1)) + char(id) + payload;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char, since a negative char would index before the digits.
    // 0xAB gives 10 and 11, which print as ab.
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// One connection over a recording socket with a 64-piece torrent that is
// complete (we seed) or empty (we leech). Pump() sends our handshake and
// bitfield on the first pass; Accept() also takes the peer's handshake.
class PeerWireTest : public ::testing::Test {
protected:
    // May be called again within one test. The connection is dropped first, then the host, then
    // the torrent, because each works on the one after it; the connection's destructor still
    // changes the host's seenPeerIds. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void Start(bool complete)
    {
        connection_.reset();
        host_.reset();
        torrent_.reset();
        torrent_ = std::make_unique<WireTorrent>(folder_.Path(), kPieces, kPieceLength, complete);
        ASSERT_TRUE(torrent_->ok());
        host_ = std::make_unique<FakeWireHost>(torrent_->wrapper());
        host_->infoHash = torrent_->infoHash;
        connection_ = host_->Connect(socket_);
        // The host's list holds plain pointers; connection_ keeps the ownership.
        host_->connections.push_back(connection_.get());
    }
    // Hands over bytes as if they had just arrived. The tests look for their effect after the next
    // Pump, so one call may hold part of a message or several messages.
    void Feed(const std::string& bytes)
    {
        connection_->DataReceived(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()));
    }
    // Clears what we sent, so later comparisons start after our own handshake and bitfield.
    void Accept()
    {
        Feed(host_->Handshake());
        ASSERT_TRUE(connection_->Pump());
        ASSERT_FALSE(connection_->IsClosed()) << connection_->GetCloseReason();
        socket_->sent.clear();
    }
    // The peer interested and unchoked by us.
    void Unchoked()
    {
        // Id 2 is interested. It has to arrive before any request, because a request from a peer
        // that is not interested closes the connection.
        Feed(Message(2));
        connection_->Pump();
        connection_->GetUpload().Unchoke();
        socket_->sent.clear();
    }
    // Reads the file from disk at each call, so a test sees only the lines written out by then.
    // The connection must still exist, as it gives the path.
    std::string LogText() const
    {
        std::ifstream in(connection_->GetLogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The order of these members matters. They are destroyed from last to first, so the connection
    // goes before the host, the host before the torrent, and the torrent before its folder.
    // logScope_ is built from logs_, which therefore stands above it.
    FakeClock clock_;
    TempFolder folder_;
    TempFolder logs_;
    Testing::LogFolderScope logScope_{logs_.Path()};
    // Shared with the recording socket, so the bytes sent and the close count can still be read
    // once the connection has closed.
    std::shared_ptr<RecordingPeerSocket::State> socket_ = std::make_shared<RecordingPeerSocket::State>();
    std::unique_ptr<WireTorrent> torrent_;
    std::unique_ptr<FakeWireHost> host_;
    std::unique_ptr<PeerConnection> connection_;
};

TEST_F(PeerWireTest, FirstPassSendsHandshakeAndBitfieldAndTheLogIsNamedAfterTheAddress)
{
    Start(true);
    connection_->Pump();
    // Our handshake carries our own peer id. The bitfield of 64 complete pieces is 64 / 8 = 8
    // bytes of ones, so its length is 1 + 8 = 9.
    const std::string expected = host_->Handshake("-CV0001-ourself00001") + Big32(9) + char(5) + std::string(8, '\xFF');
    EXPECT_EQ(Hex(socket_->sent), Hex(expected));
    EXPECT_EQ(connection_->GetAddressText(), "10.0.0.5:6881");
    EXPECT_FALSE(connection_->IsLocallyInitiated());
    EXPECT_TRUE(connection_->IsPrivateAddress());
    // The colon between address and port becomes a dash in the file name.
    EXPECT_NE(connection_->GetLogPath().find("10.0.0.5-6881.log"), std::string::npos);
    EXPECT_NE(LogText().find("Local port is 6881"), std::string::npos);
}

// Each row is the peer's 68 bytes; only byte 0, the info hash and the
// peer id are checked.
TEST_F(PeerWireTest, HandshakeCheck)
{
    // The offsets follow the handshake's layout: byte 0 is the length of the protocol name, 1 to
    // 19 the name, 20 to 27 the reserved bits, 28 to 47 the info hash and 48 to 67 the peer id. So
    // offset 5 changes the name, 25 the reserved bits and 40 the hash.
    struct Case {
        const char* name;
        int offset;           // a byte to change, -1 for none
        char value;
        const char* peerId;
        bool dirty, already, accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"good", -1, 0, "-XX0001-abcdefghijkl", false, false, true, ""},
        {"other protocol name", 5, 'x', "-XX0001-abcdefghijkl", false, false, true, ""},
        {"reserved bits", 25, '\x10', "-XX0001-abcdefghijkl", false, false, true, ""},
        {"length byte 18", 0, 18, "-XX0001-abcdefghijkl", false, false, false, "Invalid handshake"},
        {"wrong info hash", 40, 0, "-XX0001-abcdefghijkl", false, false, false, "Invalid handshake"},
        {"our own peer id", -1, 0, "-CV0001-ourself00001", false, false, false, "Invalid handshake: connected to self"},
        {"second connection", -1, 0, "-XX0001-abcdefghijkl", false, true, false,
         "Invalid handshake: already connected to this peer"},
        {"dirty peer", -1, 0, "-XX0001-abcdefghijkl", true, false, false,
         "Invalid handshake: dirty peer! peer sent bad data before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(false);
        // Both marks must be in place before the pump, where the handshake is judged. A dirty peer
        // is known by address and port, a second connection by peer id.
        if (c.dirty) host_->dirty.insert("10.0.0.5:6881");
        if (c.already) host_->seenPeerIds.insert(c.peerId);
        std::string handshake = host_->Handshake(c.peerId);
        if (c.offset >= 0) handshake[size_t(c.offset)] = c.value;
        Feed(handshake);
        // Pump returns true for a refused handshake too, so the refusal has to be read from
        // IsClosed and the reason.
        EXPECT_TRUE(connection_->Pump());
        EXPECT_EQ(connection_->IsClosed(), !c.accepted);
        EXPECT_EQ(connection_->GetCloseReason(), c.reason);
        EXPECT_EQ(host_->made, c.accepted ? 1u : 0u);
        EXPECT_EQ(connection_->GetPeerId(), c.accepted ? c.peerId : "");
        EXPECT_EQ(host_->incoming, c.accepted ? 1u : 0u);
        if (!c.accepted) {
            EXPECT_EQ(socket_->closeCalls, 2u);
        }
    }
}

TEST_F(PeerWireTest, HandshakeWaitsFor68BytesAndParsesNothingElseInThatPass)
{
    Start(false);
    const std::string handshake = host_->Handshake();
    // The first 67 bytes must wait. The next feed brings the total to 68 + 5 = 73 bytes; the pass
    // that takes the handshake leaves the 5-byte unchoke, and the pass after it handles that
    // without new data.
    Feed(handshake.substr(0, 67));
    connection_->Pump();
    EXPECT_EQ(host_->made, 0u);
    Feed(handshake.substr(67) + Message(1));
    connection_->Pump();
    EXPECT_EQ(host_->made, 1u);
    EXPECT_EQ(host_->lastDownload->unchokes, 0u);
    connection_->Pump();
    EXPECT_EQ(host_->lastDownload->unchokes, 1u);
    EXPECT_FALSE(connection_->IsClosed());
}

TEST_F(PeerWireTest, HandshakeTimeOutAt30Seconds)
{
    Start(false);
    connection_->Pump();
    // The limit is inclusive: open at 29 seconds, closed at exactly 30. The receive time-out in
    // the next test instead allows its full limit and closes one second later.
    clock_.AdvanceSeconds(29);
    connection_->Pump();
    EXPECT_FALSE(connection_->IsClosed());
    clock_.AdvanceSeconds(1);
    connection_->Pump();
    EXPECT_TRUE(connection_->IsClosed());
}

// A configured receive time-out below the floor counts as the floor; the
// tool's switch takes the floor away.
TEST_F(PeerWireTest, ReceiveTimeOutHasAFloorOf150Seconds)
{
    for (uint32_t floor : {kReceiveTimeoutFloor, 0u}) {
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(true);
        host_->receiveTimeout = 60;
        connection_->SetReceiveTimeoutFloor(floor);
        Accept();
        // The configured 60 lies below the floor, so the first round runs with 150 and the second
        // with 60. The connection is still open at 150 or 60 and closed at 151 or 61.
        const uint32_t limit = floor ? floor : 60;
        clock_.AdvanceSeconds(limit);
        connection_->Pump();
        EXPECT_FALSE(connection_->IsClosed()) << limit;
        clock_.AdvanceSeconds(1);
        connection_->Pump();
        EXPECT_TRUE(connection_->IsClosed()) << limit;
    }
}

// A keep-alive refreshes lastReceiveTime only: the piece time-out still
// runs from the last piece.
TEST_F(PeerWireTest, KeepaliveRefreshesOnlyTheReceiveTime)
{
    Start(false);
    host_->connectionCount = 55;
    Accept();
    clock_.AdvanceSeconds(200);
    // A length of 0 with no id after it is a keep-alive.
    Feed(Big32(0));
    connection_->Pump();
    EXPECT_FALSE(connection_->IsClosed());
    EXPECT_NE(socket_->sent.find(Big32(0)), std::string::npos);  // ours: 40 s passed
    // Only 101 seconds have passed since the keep-alive, less than the receive floor of 150, but
    // 200 + 101 = 301 have passed without a piece. This tells the two time-outs apart.
    clock_.AdvanceSeconds(101);
    connection_->Pump();
    EXPECT_TRUE(connection_->IsClosed());
    EXPECT_EQ(connection_->GetCloseReason(), "no piece for 301 seconds");
}

// One message each after an accepted handshake, against the 64-piece
// torrent we seed, the peer interested and unchoked.
TEST_F(PeerWireTest, MessageChecks)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // empty: stays open
    };
    // The 12 payload bytes of a request or cancel: piece, begin and length.
    const std::string triple0 = Big32(0) + Big32(0) + Big32(16384);
    // Rows with a wrong length write the header by hand. Piece indices run from 0 to 63, so 64 is
    // the first refused. In the wrapping row 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a plain
    // 32-bit sum would seem to fit. A begin of 32767 with 2 bytes ends at 32769, one past the
    // piece. The request of 131073 bytes also overruns its piece, so its reason shows that the
    // length limit is tested first. The row above the maximum has no body: the prefix alone
    // closes.
    const Case cases[] = {
        {"have of length 6", Big32(6) + char(4) + Big32(1) + char(0), "Invalid size for a have msg:6"},
        {"have past the pieces", Message(4, Big32(kPieces)), "peer sent a HAVE for a piece > numPieces!"},
        {"have of the last piece", Message(4, Big32(kPieces - 1)), ""},
        {"bitfield one byte short", Message(5, std::string(7, '\xFF')), "bitfield received was too small!"},
        {"bitfield with spare bytes", Message(5, std::string(9, '\xFF')), ""},
        {"length above the maximum", Big32(131073), "peer trying to send too much data:131073"},
        {"unknown id 9", Message(9), "got unknown message"},
        {"request past the pieces", Message(6, Big32(kPieces) + Big32(0) + Big32(16384)),
         "Request asked for piece > numPieces:64"},
        {"request of length 14", Big32(14) + char(6) + triple0 + char(0), "Invalid size for a request msg:14"},
        {"request wrapping begin", Message(6, Big32(0) + Big32(0xFFFFFFF0) + Big32(0x20)),
         "request outside its piece: 0,4294967280,32"},
        {"request of length 0", Message(6, Big32(0) + Big32(0) + Big32(0)), "request outside its piece: 0,0,0"},
        {"request past its piece", Message(6, Big32(0) + Big32(32767) + Big32(2)),
         "request outside its piece: 0,32767,2"},
        {"request too long", Message(6, Big32(0) + Big32(0) + Big32(131073)), "request too long: 131073"},
        {"piece of length 9", Message(7, Big32(0) + Big32(0)), "Invalid size for a piece msg:9"},
        {"piece past the pieces", Message(7, Big32(kPieces) + Big32(0) + "x"), "Piece msg index > numPieces:64"},
        {"block past its piece", Message(7, Big32(0) + Big32(32767) + "xy"), "Invalid piece block"},
        {"cancel of length 12", Big32(12) + char(8) + triple0.substr(0, 11), "Invalid size for a cancel msg:12"},
        {"cancel past the pieces", Message(8, Big32(kPieces) + Big32(0) + Big32(1)), "Cancel index > numPieces:64"},
        {"cancel of nothing queued", Message(8, triple0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(true);
        Accept();
        // A choked peer's request is ignored and an uninterested peer's closes with another
        // reason, so both are settled before the row's own bytes arrive.
        Unchoked();
        Feed(c.bytes);
        connection_->Pump();
        EXPECT_EQ(connection_->GetCloseReason(), c.reason);
        EXPECT_EQ(connection_->IsClosed(), *c.reason != '\0');
    }
}

TEST_F(PeerWireTest, BitfieldSpareBitsAreIgnored)
{
    Start(false);
    Accept();
    // Seven zero bytes and 0x81 make 8 bytes with the bits of pieces 56 and 63 set, counted from
    // the high bit. The zeros are built by count, since a literal would end at the first one. The
    // download must get the bytes unchanged.
    Feed(Message(5, std::string(7, '\0') + "\x81"));
    connection_->Pump();
    ASSERT_FALSE(connection_->IsClosed());
    ASSERT_EQ(host_->lastDownload->bitfields.size(), 1u);
    EXPECT_EQ(Hex(host_->lastDownload->bitfields[0]), "0000000000000081");
}

TEST_F(PeerWireTest, RequestWhileChokedIsIgnoredAndWhileNotInterestedCloses)
{
    Start(true);
    Accept();
    // Both messages come in one pass, so the interest must already count when the request behind
    // it is handled. The peer is still choked, and the request brings neither a block nor a close.
    Feed(Message(2) + Message(6, Big32(0) + Big32(0) + Big32(16384)));
    connection_->Pump();
    EXPECT_FALSE(connection_->IsClosed());
    EXPECT_EQ(socket_->sent, "");
    // The peer is choked here too, yet this request closes, so interest is tested before the
    // choke.
    Feed(Message(3) + Message(6, Big32(0) + Big32(0) + Big32(16384)));
    connection_->Pump();
    EXPECT_EQ(connection_->GetCloseReason(), "request from a peer that is not interested");
}

// While the layer still has bytes to send, requests queue; the 2049th is
// dropped, not a reason to close. Once flushed, the pump serves them all.
TEST_F(PeerWireTest, UploadQueueHolds2048AndDropsTheRest)
{
    Start(true);
    Accept();
    Unchoked();
    // A non-zero pending count holds the blocks back, so the queue can fill.
    socket_->pending = 1;
    std::string requests;
    // The index walks the pieces first, then the blocks: i = 0 asks for piece 0 at 0, i = 64 for
    // piece 0 at 16384, and i = 128 for piece 0 at 0 again. The 128 different blocks repeat 16
    // times in 2048 requests, and each repeat takes its own place in the queue.
    for (uint32_t i = 0; i < kMaxUploadQueue + 1; ++i)
        requests += Message(6, Big32(i % kPieces) + Big32(i / kPieces % 2 * 16384) + Big32(16384));
    Feed(requests);
    connection_->Pump();
    EXPECT_FALSE(connection_->IsClosed()) << connection_->GetCloseReason();
    EXPECT_EQ(connection_->GetUploadSide().QueueLength(), kMaxUploadQueue);
    EXPECT_NE(LogText().find("request queue full"), std::string::npos);
    socket_->pending = 0;
    connection_->Pump();
    EXPECT_EQ(connection_->GetUploadSide().QueueLength(), 0u);
    // Repeated requests are served in full: 2048 * 16384 = 33,554,432 bytes.
    EXPECT_EQ(connection_->GetUploaded(), uint64_t(kMaxUploadQueue) * 16384);
    // The first block served is the first asked, with the payload's bytes.
    const std::string first = Big32(16384 + 9) + char(7) + Big32(0) + Big32(0) + torrent_->payload().substr(0, 16384);
    // Only the start of the output is compared. The length 16393 covers the id, the piece, the
    // begin and 16384 data bytes.
    EXPECT_EQ(socket_->sent.compare(0, first.size(), first), 0);
}

// The torrent is 2 MiB, so the budget is its floor of 2,097,152 bytes; the
// byte beyond it closes, but only with queued peers.
TEST_F(PeerWireTest, UploadBudget)
{
    for (uint32_t queued : {0u, 3u}) {
        SCOPED_TRACE(queued);
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(true);
        host_->peerBudget = true;
        host_->queuedPeers = queued;
        Accept();
        Unchoked();
        std::string requests;
        // Two blocks from each of 64 pieces make 128 * 16384 = 2,097,152 bytes, exactly the
        // budget, which must not close the connection yet.
        for (uint32_t i = 0; i < kPieces; ++i)
            requests += Message(6, Big32(i) + Big32(0) + Big32(16384)) + Message(6, Big32(i) + Big32(16384) + Big32(16384));
        Feed(requests);
        connection_->Pump();
        ASSERT_EQ(connection_->GetUploaded(), 2097152u);
        EXPECT_FALSE(connection_->IsClosed());
        Feed(Message(6, Big32(0) + Big32(0) + Big32(1)));
        connection_->Pump();
        // The extra byte is still sent before the close, so the total is the same in both rounds.
        EXPECT_EQ(connection_->GetUploaded(), 2097153u);
        EXPECT_EQ(connection_->IsClosed(), queued != 0);
        if (queued != 0) {
            EXPECT_EQ(connection_->GetCloseReason(), "Peer got too many bytes or too long duration: bytes=2097152, time=178");
        }
    }
}

TEST_F(PeerWireTest, PumpSendsEveryQueuedRequestWithoutACapAndOneWithACap)
{
    // Zero means no cap, and one pass sends all 200 requests. With a cap, a pass sends a single
    // request even though the rate of 10 is far below it.
    for (uint64_t cap : {uint64_t(0), uint64_t(1000000)}) {
        SCOPED_TRACE(cap);
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(false);
        host_->downloadRateCap = cap;
        host_->downloadRate = 10;
        Accept();
        std::string expected;
        // i = 0 and i = 1 are the two blocks of piece 0, i = 199 is the second block of piece 99.
        // The expected bytes are joined in the order of queueing.
        for (uint32_t i = 0; i < 200; ++i) {
            connection_->QueueRequest(i / 2, i % 2 * 16384, 16384);
            expected += Message(6, Big32(i / 2) + Big32(i % 2 * 16384) + Big32(16384));
        }
        connection_->Pump();
        if (cap == 0) {
            EXPECT_EQ(socket_->sent, expected);
            EXPECT_EQ(connection_->QueuedRequestCount(), 0u);
        } else {
            // 17 bytes are one whole request: 4 of length and 13 of message.
            EXPECT_EQ(socket_->sent, expected.substr(0, 17));
            EXPECT_EQ(connection_->QueuedRequestCount(), 199u);
        }
    }
}

TEST_F(PeerWireTest, DroppedRequestsNeverReachTheWire)
{
    Start(false);
    Accept();
    connection_->QueueRequest(1, 0, 16384);
    connection_->QueueRequest(2, 0, 16384);
    connection_->QueueRequest(3, 0, 16384);
    // The first drop finds the request, the second finds nothing left. The others keep their
    // order. Once sent they have left the queue, so dropping piece 1 after the pump returns false
    // as well.
    EXPECT_TRUE(connection_->DropQueuedRequest(2, 0, 16384));
    EXPECT_FALSE(connection_->DropQueuedRequest(2, 0, 16384));
    connection_->Pump();
    EXPECT_EQ(socket_->sent, Message(6, Big32(1) + Big32(0) + Big32(16384)) + Message(6, Big32(3) + Big32(0) + Big32(16384)));
    EXPECT_FALSE(connection_->DropQueuedRequest(1, 0, 16384));
    connection_->QueueRequest(4, 0, 16384);
    connection_->DropQueuedRequests();
    socket_->sent.clear();
    connection_->Pump();
    EXPECT_EQ(socket_->sent, "");
}

// Every sender against its bytes; closed, none sends.
TEST_F(PeerWireTest, SenderBytes)
{
    Start(false);
    struct Case {
        std::function<void(PeerConnection&)> send;
        std::string hex;
    };
    const uint8_t block[3] = {0xAA, 0xBB, 0xCC};
    // The senders are called directly, before any handshake. The piece has length 9 + 3 = 12,
    // written 0c. The handshake has no four-byte length: it is 19 (hex 13), the protocol name, 8
    // zero bytes, the info hash and our peer id.
    const Case cases[] = {
        {[](PeerConnection& c) { c.SendChoke(); }, "0000000100"},
        {[](PeerConnection& c) { c.SendUnchoke(); }, "0000000101"},
        {[](PeerConnection& c) { c.SendInterested(); }, "0000000102"},
        {[](PeerConnection& c) { c.SendNotInterested(); }, "0000000103"},
        {[](PeerConnection& c) { c.SendKeepalive(); }, "00000000"},
        {[](PeerConnection& c) { c.SendHave(0x01020304); }, "000000050401020304"},
        {[](PeerConnection& c) { c.SendBitfield("\x80\x01"); }, "00000003058001"},
        {[](PeerConnection& c) { c.SendRequest(1, 0x4000, 0x4000); }, "0000000d06000000010000400000004000"},
        {[](PeerConnection& c) { c.SendCancel(1, 0x4000, 0x4000); }, "0000000d08000000010000400000004000"},
        {[&block](PeerConnection& c) { c.SendPiece(2, 0x10, block, 3); }, "0000000c070000000200000010aabbcc"},
        {[](PeerConnection& c) { c.SendHandshake(); },
         "13426974546f7272656e742070726f746f636f6c0000000000000000" +
             Hex(std::string(torrent_->infoHash.begin(), torrent_->infoHash.end())) +
             "2d4356303030312d6f757273656c663030303031"},
    };
    for (const Case& c : cases) {
        socket_->sent.clear();
        c.send(*connection_);
        EXPECT_EQ(Hex(socket_->sent), c.hex);
    }
    // The same calls must now leave the socket empty. uploaded stays at the 3 bytes of the first
    // loop, so a block refused after the close is not counted.
    connection_->Close();
    socket_->sent.clear();
    for (const Case& c : cases) c.send(*connection_);
    EXPECT_EQ(socket_->sent, "");
    EXPECT_EQ(host_->uploaded, 3u);
}

TEST_F(PeerWireTest, SwarmRulesCloseTheConnection)
{
    struct Case {
        const char* name;
        bool complete, everyPiece, peerCheck;
        uint32_t badPieces;
        const char* reason;
    };
    // complete is our side, everyPiece the peer's. While we leech, a seed is kept unless
    // peerCheckFlag is set. Five bad pieces are tolerated; six close the connection and mark the
    // address dirty, the mark for which HandshakeCheck expects a refusal.
    const Case cases[] = {
        {"seed to seed", true, true, false, 0, "peer is a seed and we need nothing from it"},
        {"leech from a seed", false, true, false, 0, ""},
        {"leech from a seed, peer check", false, true, true, 0, "peer is a seed and we need nothing from it"},
        {"five bad pieces", false, false, false, 5, ""},
        {"six bad pieces", false, false, false, 6, "Peer sent too many bad pieces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket_ = std::make_shared<RecordingPeerSocket::State>();
        connection_.reset();
        Start(c.complete);
        host_->peerCheckFlag = c.peerCheck;
        Accept();
        // The download is made when the handshake is accepted, so these fields can only be set
        // after Accept.
        host_->lastDownload->everyPiece = c.everyPiece;
        host_->lastDownload->badPieces = c.badPieces;
        Feed(Message(0));
        connection_->Pump();
        EXPECT_EQ(connection_->GetCloseReason(), c.reason);
        EXPECT_EQ(host_->dirty.count("10.0.0.5:6881"), c.badPieces > 5 ? 1u : 0u);
    }
}

// A block that completes a piece sends have to every connection; the
// piece counts as downloaded.
TEST_F(PeerWireTest, CompletedPieceSendsHaveToEveryConnection)
{
    Start(false);
    auto otherSocket = std::make_shared<RecordingPeerSocket::State>();
    auto other = host_->Connect(otherSocket, "192.168.1.9", 51413);
    host_->connections.push_back(other.get());
    Accept();
    host_->lastDownload = nullptr;
    // This pass sends our handshake and bitfield, which are then cleared. The other peer never
    // answers, and its connection must still send the have.
    other->Pump();
    otherSocket->sent.clear();
    // The first connection's requester completes the piece.
    auto* download = static_cast<Testing::RecordingDownload*>(&connection_->GetDownload());
    download->completesPieces = true;
    // Three bytes at begin 0 of piece 3 become the block {3, 0, 3}. completesPieces makes this
    // short block finish the piece, so a full 32768 bytes are not needed.
    Feed(Message(7, Big32(3) + Big32(0) + "abc"));
    connection_->Pump();
    ASSERT_EQ(download->blocks.size(), 1u);
    EXPECT_EQ(download->blocks[0], (QueuedRequest{3, 0, 3}));
    EXPECT_EQ(connection_->GetDownloaded(), 3u);
    EXPECT_EQ(Hex(socket_->sent), "000000050400000003");
    EXPECT_EQ(Hex(otherSocket->sent), "000000050400000003");
}

TEST_F(PeerWireTest, CloseIsOnceAndTheDestructorForgetsThePeer)
{
    Start(false);
    Accept();
    EXPECT_EQ(host_->seenPeerIds.size(), 1u);
    connection_->Close();
    connection_->Close();
    // The total after both calls is 2, the same as a refused handshake leaves.
    EXPECT_EQ(socket_->closeCalls, 2u);
    EXPECT_NE(LogText().find("closing connection...\n"), std::string::npos);
    // The list holds a plain pointer to the connection, so it is emptied before the object goes.
    host_->connections.clear();
    connection_.reset();
    EXPECT_TRUE(host_->seenPeerIds.empty());
}

}  // namespace
}  // namespace Corvalde::Downloader
