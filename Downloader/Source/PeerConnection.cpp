/*
 * Runs the wire protocol with one peer, from handshake to close. DataReceived only appends to a
 * buffer; Pump does the work, sending our handshake, checking the peer's, enforcing the time and
 * size limits and passing each whole message to Dispatch. Requests take the opposite way: they
 * wait in a queue until Pump sends them. Pump and the close functions share closed_, which once
 * set stops further work, and most closing paths leave their cause in closeReason_.
 */
#include "PeerConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "DownloaderUtil.h"
#include "PeerDownloadHandler.h"
#include "PeerWireHost.h"
#include "StorageWrapper.h"

namespace Corvalde::Downloader {

namespace {

constexpr uint64_t kMinUploadBudget = 2097152;
// Compared with "greater than" in whole seconds, so the connection closes once 30 seconds have
// passed.
constexpr uint32_t kHandshakeWait = 29;

// Network order, high byte first: 00 00 01 02 gives 258.
uint32_t ReadBig32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Passes the calls on to one connection handle. It has no destructor of its own that closes the
// handle; that takes a call of Close.
class NetConnSocket final : public PeerSocket {
public:
    explicit NetConnSocket(NetConnHandle handle) : handle_(handle) {}
    void Send(const void* data, uint32_t length) override { NetConnSend(handle_, data, length); }
    void Close() override { NetConnClose(handle_); }
    bool IsClosed() const override { return NetConnIsClosed(handle_); }
    void GetAddresses(Net::Conn::AddressPair& out) const override { NetConnGetAddresses(handle_, out); }
    uint64_t GetPendingBytes() const override
    {
        // A negative answer becomes 0; cast directly it would look like an enormous backlog.
        const int64_t pending = Net::Conn::GetPendingBytes(handle_);
        return pending > 0 ? uint64_t(pending) : 0;
    }
    NetConnHandle GetHandle() const override { return handle_; }

private:
    NetConnHandle handle_;
};

}  // namespace

std::unique_ptr<PeerSocket> MakeNetConnSocket(NetConnHandle handle)
{
    return std::make_unique<NetConnSocket>(handle);
}

// The addresses are read first, as the log name and the direction of the connection depend on
// them. Upload and download are created last because both receive this object.
PeerConnection::PeerConnection(PeerWireHost& host, std::unique_ptr<PeerSocket> socket)
    : host_(host), storage_(host.GetStorage()), socket_(std::move(socket))
{
    Net::Conn::AddressPair addresses{};
    socket_->GetAddresses(addresses);
    // Kept in host order, so that IsPrivateAddress can test the leading bits by shifting.
    remoteAddress_ = ntohl(NetConnAddressParts(addresses.remote, &remotePort_));
    NetConnAddressParts(addresses.local, &localPort_);
    char text[32];
    addressText_ = NetConnAddressText(addresses.remote, text, sizeof text);
    // An accepted connection has our listening port as its local port; a different one means that
    // we opened it.
    locallyInitiated_ = localPort_ != host_.GetListeningPort();

    // Every timer starts now, so no timeout is measured from zero.
    connectTime_ = lastPieceTime_ = lastReceiveTime_ = lastKeepaliveTime_ = WireSeconds();
    const int64_t total = static_cast<int64_t>(storage_.GetTotalLength());
    // A tenth of the data, but at least 2 MiB: 100 MiB allow 10 MiB, while 10 MiB would give 1 MiB
    // and are raised to 2. A negative total counts as 0.
    uploadBudget_ = std::max<uint64_t>(uint64_t(std::max<int64_t>(total / 10, 0)), kMinUploadBudget);

    // The address text holds digits, dots and one ":" only, so the name
    // stays inside the log folder.
    std::string fileName = addressText_ + ".log";
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    const std::string folder = host_.GetLogFolder();
    log_.Open(folder.c_str(), fileName.c_str());
    Log("Local port is " + std::to_string(localPort_));

    upload_ = std::make_unique<Upload>(*this, host_.GetChoker(), storage_, host_.GetMaxMessageLength(),
                                       host_.GetMaxRatePeriod(), host_.GetUploadRateFudge());
    download_ = host_.CreateDownload(*this);
    host_.PeerLog("connected to: " + addressText_);
}

// The peer id is empty unless the handshake was accepted, so only an id that was noted is
// forgotten. The download is told and destroyed while the upload still exists.
PeerConnection::~PeerConnection()
{
    if (!peerId_.empty()) host_.ForgetPeerId(peerId_);
    if (download_) download_->Disconnected();
    download_.reset();
    upload_.reset();
}

// Any bytes restart the receive timer, even a part of a message. Nothing is parsed before the next
// Pump.
void PeerConnection::DataReceived(const uint8_t* bytes, uint32_t count)
{
    receive_.append(reinterpret_cast<const char*>(bytes), count);
    lastReceiveTime_ = WireSeconds();
}

// Moves an offset instead of erasing after each message. The front is erased once more than half
// is used: with 1000 bytes that happens at 501, moving 499. Pointers into the buffer are invalid
// afterwards.
void PeerConnection::Consume(std::size_t count)
{
    readOffset_ += count;
    if (readOffset_ == receive_.size()) {
        receive_.clear();
        readOffset_ = 0;
    } else if (readOffset_ > receive_.size() / 2) {
        receive_.erase(0, readOffset_);
        readOffset_ = 0;
    }
}

// Needs kHandshakeLength bytes. The info hash is at 28, after the length byte, 19 bytes of
// protocol name and 8 reserved bytes; the peer id follows at 48. An empty failure text means a
// wrong first byte or info hash.
bool PeerConnection::ProcessHandshake(const uint8_t* bytes, std::string& failure)
{
    Log("processing handshake");
    if (bytes[0] != 19) return false;
    const std::array<uint8_t, 20> infoHash = host_.GetInfoHash();
    if (std::memcmp(bytes + 28, infoHash.data(), 20) != 0) return false;
    const std::string peerId(reinterpret_cast<const char*>(bytes + 48), 20);
    Log("PeerID: " + EscapeUnprintable(peerId, false));
    // The manager's address test cannot see a tracker handing us our own
    // address, nor loopback arriving from 127.0.0.1 while we resolve to
    // 127.0.1.1: the peer id can.
    const std::array<uint8_t, 20> ours = host_.GetPeerId();
    if (std::memcmp(bytes + 48, ours.data(), 20) == 0) {
        failure = "connected to self";
        Log(failure);
        return false;
    }
    // This connection is not noted yet, so with a limit of 1 the first one passes and a second
    // with the same id is refused.
    if (host_.CountPeerId(peerId) >= host_.GetConnectionsPerPeerId()) {
        failure = "already connected to this peer";
        Log(failure);
        return false;
    }
    if (host_.IsDirty(addressText_)) {
        failure = "dirty peer! peer sent bad data before";
        Log(failure);
        return false;
    }
    // Stored only after every test has passed, because the destructor and Pump take a non-empty id
    // as an accepted handshake.
    peerId_ = peerId;
    localPeer_ = host_.IsPeerByDNSSD(peerId_);
    host_.NoteSeenPeerId(peerId_);
    if (!localPeer_ && !locallyInitiated_) host_.NoteIncoming();
    return true;
}

// Each turn repeats the checks and then handles at most one message. True means that there is
// nothing more to do now, be it for lack of data, a close or a stop; false means that the storage
// has an I/O error or needs a restart.
bool PeerConnection::Pump()
{
    for (;;) {
        if (closed_ || host_.IsStopping()) return true;
        if (host_.LocalPeerAdded() && !peerId_.empty()) localPeer_ = host_.IsPeerByDNSSD(peerId_);
        upload_->Flushed();
        if (socket_->IsClosed()) {
            CloseFor("Connection handle was closed.");
            return true;
        }
        // Our handshake goes out on the first pass without waiting for the peer's. The bitfield
        // has to be the first message after it and is left out while we have nothing.
        if (!handshakeSent_) {
            SendHandshake();
            if (storage_.HasAnything()) SendBitfield(storage_.GetHaveBitfield());
            handshakeSent_ = true;
        }
        const uint32_t now = WireSeconds();
        if (!handshakeReceived_) {
            if (now - connectTime_ > kHandshakeWait) {
                CloseFor("no handshake within 30 seconds");
                return true;
            }
            if (Buffered() < kHandshakeLength) return true;
            handshakeReceived_ = true;
            std::string failure;
            if (!ProcessHandshake(BufferedBytes(), failure)) {
                Log("Invalid handshake");
                closeReason_ = failure.empty() ? "Invalid handshake" : "Invalid handshake: " + failure;
                Close();
                return true;
            }
            // Returns after the handshake even if messages follow in the buffer; HasWholeMessage
            // shows that another Pump is due.
            host_.OnConnectionMade(*this);
            Consume(kHandshakeLength);
            return true;
        }
        if (now - lastKeepaliveTime_ >= host_.GetKeepaliveInterval()) {
            SendKeepalive();
            lastKeepaliveTime_ = now;
        }
        const uint32_t receiveTimeout = std::max(host_.GetReceiveTimeout(), receiveTimeoutFloor_);
        // Compared as signed, so a receive time one second ahead of now gives -1 and not
        // 4294967295, which would close the connection at once.
        if (int32_t(now - lastReceiveTime_) > int32_t(receiveTimeout)) {
            CloseFor("nothing received for " + std::to_string(now - lastReceiveTime_) + " seconds");
            return true;
        }
        // Applies only while data is missing and three quarters of the connections are in use:
        // with a maximum of 40, from 30 on.
        if (storage_.GetAmountLeft() != 0 &&
            host_.GetConnectionCount() >= host_.GetMaxConnections() * 3 / 4 &&
            int32_t(now - lastPieceTime_) > int32_t(host_.GetPieceTimeout())) {
            CloseFor("no piece for " + std::to_string(now - lastPieceTime_) + " seconds");
            return true;
        }
        if (download_->HasEveryPiece() &&
            (host_.GetPeerCheckFlag() || storage_.GetAmountLeft() == 0 || host_.IsUploadOnly())) {
            CloseFor("peer is a seed and we need nothing from it");
            return true;
        }
        if (!requests_.empty() && !host_.IsDiskPaused()) {
            const uint64_t cap = host_.GetDownloadRateCap();
            if (cap == 0) {
                // Without a cap the requester's backlog alone decides how
                // many requests are out; one per pass would cap the link.
                while (!requests_.empty() && !closed_) {
                    const QueuedRequest r = requests_.front();
                    requests_.pop_front();
                    SendRequest(r.index, r.begin, r.length);
                }
            } else if (host_.GetDownloadRate() < cap) {
                // Under a cap one request goes out per turn, and the rate is read again before the
                // next.
                const QueuedRequest r = requests_.front();
                requests_.pop_front();
                SendRequest(r.index, r.begin, r.length);
            }
        }
        if (Buffered() < 4) return true;
        const uint32_t length = ReadBig32(BufferedBytes());
        // Tested before waiting for the body; otherwise a huge length would keep the buffer
        // growing until the peer had sent it all.
        if (length > host_.GetMaxMessageLength()) {
            CloseFor("peer trying to send too much data:" + std::to_string(length));
            return true;
        }
        // The length leaves out its own 4 bytes. The sum is made in 64 bits, so it cannot wrap.
        if (Buffered() < uint64_t(length) + 4) return true;
        // Dispatch reads straight from the receive buffer, so the message may be consumed only
        // afterwards.
        Dispatch(BufferedBytes() + 4, length);
        Consume(std::size_t(length) + 4);
        if (storage_.HasIOError() || storage_.NeedsRestart()) return false;
        if (closed_) return true;
        // The sixth bad piece ends the connection. The address is marked dirty, which makes
        // ProcessHandshake refuse it later.
        if (download_->BadPieceCount() > 5) {
            Log("Peer sent too many bad pieces");
            host_.AddDirty(addressText_);
            closeReason_ = "Peer sent too many bad pieces";
            Close();
            return true;
        }
        const uint32_t queued = host_.QueuedPeerCount();
        if (host_.UsesPeerBudget() && queued != 0) {
            const uint32_t quota = std::max<uint32_t>(host_.GetIncomingQuota(), 1);
            // The more peers wait, the shorter the stay: 10 waiting with a quota of 10 give r = 1
            // and 150 seconds; five times the quota or more gives 30. The quota is at least 1, so
            // nothing is divided by zero.
            const float r = std::min(float(queued) / float(quota), 5.0f);
            const uint32_t limit = uint32_t(std::max((6.0f - r) * 30.0f, 0.0f));
            if (uploaded_ > uploadBudget_ || now - connectTime_ > limit) {
                CloseFor("Peer got too many bytes or too long duration: bytes=" +
                         std::to_string(int32_t(uint32_t(uploadBudget_))) + ", time=" + std::to_string(limit));
                return true;
            }
        }
    }
}

// Does nothing once closed, so the first reason is kept.
void PeerConnection::CloseFor(const std::string& line)
{
    if (closed_) return;
    Log(line);
    closeReason_ = line;
    Close();
}

void PeerConnection::Close()
{
    if (closed_) return;
    // Set before the socket is touched, so a nested call returns at once.
    closed_ = true;
    Log("closing connection...");
    if (!socket_->IsClosed()) {
        Log("closed m_hNetConn");
        socket_->Close();
    } else {
        Log("connection was already closed");
    }
    socket_->Close();
}

// Follows Pump's own tests. An oversized length counts as whole, so that Pump gets to run and
// close the connection instead of waiting for the body.
bool PeerConnection::HasWholeMessage() const
{
    if (!handshakeReceived_) return Buffered() >= kHandshakeLength;
    if (Buffered() < 4) return false;
    const uint32_t length = ReadBig32(BufferedBytes());
    return length > host_.GetMaxMessageLength() || Buffered() >= uint64_t(length) + 4;
}

// A closed or throttled connection never counts as flushed, even with nothing pending.
bool PeerConnection::IsFlushed() const
{
    if (closed_ || host_.IsThrottled()) return false;
    return socket_->GetPendingBytes() == 0;
}

void PeerConnection::QueueRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    requests_.push_back({index, begin, length});
}

// Removes the first equal entry only. False also covers a request that Pump has already sent, as
// it left the queue then.
bool PeerConnection::DropQueuedRequest(uint32_t index, uint32_t begin, uint32_t length)
{
    const auto found = std::find(requests_.begin(), requests_.end(), QueuedRequest{index, begin, length});
    if (found == requests_.end()) return false;
    requests_.erase(found);
    return true;
}

void PeerConnection::DropQueuedRequests()
{
    requests_.clear();
}

uint32_t PeerConnection::GetConnectedSeconds() const
{
    return WireSeconds() - connectTime_;
}

bool PeerConnection::IsPrivateAddress() const
{
    // The second test takes the top 12 bits: 172 * 16 + 1 = 2753 matches a first byte of 172 with
    // a second byte from 16 to 31.
    return (remoteAddress_ >> 24) == 10 || (remoteAddress_ >> 20) == (172u << 4 | 1u) ||
           (remoteAddress_ >> 16) == (192u << 8 | 168u);
}

// A copy of the state at this moment; the upload rate is read without updating its measure.
PeerInfo PeerConnection::GetInfo() const
{
    PeerInfo info;
    info.addressText = addressText_;
    info.peerId = peerId_;
    info.locallyInitiated = locallyInitiated_;
    info.downloadChoked = download_->IsChoked();
    info.uploadChoked = upload_->IsChoked();
    info.downloadInterested = download_->IsInterested();
    info.uploadInterested = upload_->IsInterested();
    info.uploaded = uploaded_;
    info.uploadRate = upload_->GetMeasure().GetRateNoUpdate();
    info.downloaded = downloaded_;
    info.downloadRate = download_->GetRate();
    info.peerCompletion = download_->PeerCompletion();
    info.connectedSeconds = GetConnectedSeconds();
    info.connectTime = connectTime_;
    info.pendingSendBytes = socket_->GetPendingBytes();
    info.uploadQueueLength = upload_->QueueLength();
    info.activeRequests = download_->ActiveRequestCount();
    info.badPieces = download_->BadPieceCount();
    info.localPeer = localPeer_;
    return info;
}

}  // namespace Corvalde::Downloader
