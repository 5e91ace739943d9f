/*
 * Drives real peer connections over the network with a simple download side, either into the
 * storage or, with countOnly, merely counting bytes. Network events enter through OnEvent:
 * received bytes go to an inbox, while a new connection is added to the list directly. The pump
 * thread empties the inbox into the connections, pumps each open one and releases those that have
 * closed. HarnessDownload, one per connection, keeps the request pipeline full. lock_ guards
 * connections and stats, inboxLock_ the inbox and its flags; a thread that needs both takes lock_
 * first.
 */
#include "WireHarness.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>

#include "Bitfield.h"
#include "PeerDownloadHandler.h"
#include "StorageWrapper.h"

namespace Corvalde::Downloader::Testing {

namespace {

// Closed by the peer, not by us.
constexpr const char* kRemoteClose = "Connection handle was closed.";
// A finished download leaving a seed: by design, not a fault.
constexpr const char* kSeedClose = "peer is a seed and we need nothing from it";

}  // namespace

// Blocks handed out in countOnly mode: a cursor over every block of the
// torrent plus the blocks given back by choked or lost peers.
struct WireHarness::Blocks {
    // One object is shared by all connections, so a block is handed out again only after it was
    // given back. requestSize must be above zero, as the cursor moves by the length of each block.
    explicit Blocks(StorageWrapper& storage, uint32_t requestSize)
        : storage(storage), requestSize(requestSize), received(storage.GetPieceCount(), 0)
    {
    }
    // Serves returned blocks first, because the cursor has passed them and will not come back.
    // False means that this peer has nothing to offer now, not that the download is complete.
    bool Next(const Bitfield& have, QueuedRequest& out)
    {
        for (auto it = returned.begin(); it != returned.end(); ++it) {
            if (have.Test(it->index)) {
                out = *it;
                returned.erase(it);
                return true;
            }
        }
        while (piece < storage.GetPieceCount()) {
            const uint32_t length = storage.GetPieceLength(piece);
            if (begin >= length) {
                ++piece, begin = 0;
                continue;
            }
            // In index order: a peer without the next piece gets nothing
            // further, as the harness's swarm is one seed.
            if (!have.Test(piece)) return false;
            // The last block of a piece is cut to fit: a piece of 40000 with requests of 16384
            // gives 16384, 16384 and 7232.
            out = {piece, begin, std::min(requestSize, length - begin)};
            begin += out.length;
            return true;
        }
        return false;
    }
    // Comparing sums is enough, because GotPiece counts a block only while it is outstanding and
    // then removes it.
    bool Complete() const { return receivedBytes == storage.GetTotalLength(); }

    StorageWrapper& storage;
    uint32_t requestSize;
    uint32_t piece = 0, begin = 0;
    std::deque<QueuedRequest> returned;
    std::vector<uint32_t> received;
    uint64_t receivedBytes = 0;
};

namespace {

// The download side of one connection. blocks_ is null when data goes to the storage, and each
// method that takes or gives blocks chooses its mode by that. The references belong to the
// harness, which must outlive this object.
class HarnessDownload : public PeerDownloadHandler {
public:
    HarnessDownload(PeerConnection& connection, StorageWrapper& storage, WireHarness::Blocks* blocks,
                    const WireHarnessOptions& options, WireHarnessStats& stats)
        : connection_(connection), storage_(storage), blocks_(blocks), options_(options), stats_(stats),
          have_(storage.GetPieceCount())
    {
    }

    // A choke cancels what was asked, so the blocks go back at once for other peers to take.
    void GotChoke() override
    {
        choked_ = true;
        GiveBack();
    }
    void GotUnchoke() override
    {
        choked_ = false;
        RequestMore();
    }
    void GotHave(uint32_t index) override
    {
        // The new piece may lie before the scan position, so the scan starts over.
        have_.Set(index);
        scan_ = 0;
        UpdateInterest();
        RequestMore();
    }
    void GotBitfield(const Bitfield& have) override
    {
        have_ = have;
        scan_ = 0;
        UpdateInterest();
        RequestMore();
    }
    // Accepts only a block that matches an outstanding request in index, offset and length;
    // another one, such as a late answer after a choke, returns false and changes no count. True
    // means that this block completed its piece.
    bool GotPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length) override
    {
        const auto found = std::find(outstanding_.begin(), outstanding_.end(), QueuedRequest{index, begin, length});
        if (found == outstanding_.end()) return false;
        outstanding_.erase(found);
        bool completed = false;
        if (blocks_ != nullptr) {
            // In this mode the data is neither stored nor hashed; a piece is complete when its
            // byte count reaches its length.
            blocks_->received[index] += length;
            blocks_->receivedBytes += length;
            completed = blocks_->received[index] == storage_.GetPieceLength(index);
        } else {
            // Remembered so that a piece we already had is not counted as completed again.
            const bool before = storage_.HavePiece(index);
            storage_.SetSource(kSourcePeer);
            const bool accepted = storage_.PieceCameIn(index, begin, data, length, false);
            completed = !before && storage_.HavePiece(index);
            // A refused block counts as bad only if we still lack the piece; a refusal for a piece
            // already held is harmless.
            if (!accepted && !storage_.HavePiece(index)) ++bad_, ++stats_.badPieces;
        }
        if (completed) ++stats_.piecesIn;
        UpdateInterest();
        RequestMore();
        return completed;
    }
    // An empty bitfield has nothing missing either, so the length is tested too.
    bool HasEveryPiece() const override { return have_.Length() != 0 && have_.Missing() == 0; }
    uint32_t BadPieceCount() const override { return bad_; }
    void Disconnected() override { GiveBack(); }
    bool IsChoked() const override { return choked_; }
    bool IsInterested() const override { return interested_; }
    uint32_t ActiveRequestCount() const override { return uint32_t(outstanding_.size()); }

private:
    // When counting, interest lasts until the whole torrent has come in, whatever this peer has.
    // Otherwise one piece that the peer has and we lack is enough.
    bool Wants() const
    {
        if (blocks_ != nullptr) return !blocks_->Complete();
        for (uint32_t i = 0; i < have_.Length(); ++i)
            if (have_.Test(i) && !storage_.HavePiece(i)) return true;
        return false;
    }
    void UpdateInterest()
    {
        const bool wants = Wants();
        // Sends a message only when the answer changes, since this runs after each block received.
        if (wants == interested_) return;
        interested_ = wants;
        if (wants)
            connection_.SendInterested();
        else
            connection_.SendNotInterested();
    }
    // Tops up to options_.pipeline requests. Called after an unchoke, a new piece or bitfield and
    // a received block, the moments at which there may be room or something new to ask for.
    void RequestMore()
    {
        if (choked_ || connection_.IsClosed()) return;
        while (outstanding_.size() < options_.pipeline) {
            QueuedRequest next{};
            if (!NextBlock(next)) return;
            outstanding_.push_back(next);
            connection_.QueueRequest(next.index, next.begin, next.length);
        }
    }
    // In storage mode scan_ stays on the piece it served, so the next call takes further blocks of
    // it. Pieces passed over are looked at again only once scan_ is set back to 0.
    bool NextBlock(QueuedRequest& out)
    {
        if (blocks_ != nullptr) return blocks_->Next(have_, out);
        for (; scan_ < storage_.GetPieceCount(); ++scan_) {
            if (!have_.Test(scan_) || storage_.HavePiece(scan_) || !storage_.HasInactiveRequests(scan_)) continue;
            const BlockRequest request = storage_.NewRequest(scan_);
            out = {scan_, request.begin, request.length};
            return true;
        }
        return false;
    }
    // Used for both a choke and a disconnect. Clearing outstanding_ makes a second call harmless:
    // a peer that choked us and then closed does not return its blocks twice.
    void GiveBack()
    {
        connection_.DropQueuedRequests();
        for (const QueuedRequest& r : outstanding_) {
            if (blocks_ != nullptr)
                blocks_->returned.push_back(r);
            else
                storage_.RequestLost(r.index, r.begin, r.length);
        }
        outstanding_.clear();
        // The returned blocks may belong to pieces behind the scan position.
        scan_ = 0;
    }

    PeerConnection& connection_;
    StorageWrapper& storage_;
    WireHarness::Blocks* blocks_;
    const WireHarnessOptions& options_;
    WireHarnessStats& stats_;
    Bitfield have_;
    std::deque<QueuedRequest> outstanding_;
    // A connection starts choked and not interested on both sides, as the peer protocol lays down.
    bool choked_ = true, interested_ = false;
    uint32_t scan_ = 0, bad_ = 0;
};

}  // namespace

WireHarness::WireHarness(StorageWrapper& storage, const std::array<uint8_t, 20>& infoHash,
                         const WireHarnessOptions& options)
    : storage_(storage), infoHash_(infoHash), options_(options)
{
    static const char kPrefix[] = "-CV0001-";
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    // Eight prefix characters and twelve random ones make the 20 bytes, so that several harnesses
    // get different ids.
    for (size_t i = 0; i < 20; ++i)
        peerId_[i] = i < 8 ? uint8_t(kPrefix[i]) : uint8_t(kDigits[random() % 36]);
    if (options_.countOnly) blocks_ = std::make_unique<Blocks>(storage_, options_.requestSize);
    NetConnInit();
}

// The pump thread ends first, then the owner is dropped from the network layer, whose callback
// carries this object as its user pointer. Only then are the connections destroyed.
WireHarness::~WireHarness()
{
    Stop();
    Net::Conn::IgnoreOwner(this);
    std::lock_guard<std::mutex> hold(lock_);
    // Released connections forgot their peer ids already.
    seenPeerIds_.clear();
    connections_.clear();
}

bool WireHarness::Listen(uint16_t port)
{
    listenPort_ = port;
    return NetConnListen(port, &WireHarness::OnEvent, this, true);
}

// Takes the address in host byte order and converts it; the port is passed on as given. True means
// only that a handle was obtained: the connection counts once OnEvent reports it.
bool WireHarness::Connect(uint32_t address, uint16_t port)
{
    return NetConnConnect(htonl(address), port, &WireHarness::OnEvent, this, nullptr, 0) != 0;
}

void WireHarness::Start()
{
    thread_ = std::thread([this] { PumpLoop(); });
}

// The loop tests stop_ under lock_ and its wait tests stopWait_ under inboxLock_, so each flag is
// set under its own lock; otherwise the wakeup could fall between test and sleep. Can be called
// again, or without Start, thanks to the joinable test.
void WireHarness::Stop()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    {
        std::lock_guard<std::mutex> inbox(inboxLock_);
        stopWait_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Each pass holds lock_ throughout and lets go of it only to wait, which is when OnEvent can add
// connections and GetStats can read.
void WireHarness::PumpLoop()
{
    std::unique_lock<std::mutex> hold(lock_);
    std::vector<Arrival> arrivals;
    while (!stop_) {
        {
            std::lock_guard<std::mutex> inbox(inboxLock_);
            // Swapping keeps inboxLock_ held for a moment only, so the network thread can add more
            // while these bytes are handled.
            arrivals.swap(inbox_);
            arrived_ = false;
        }
        for (Arrival& arrival : arrivals) {
            // Searches from the newest and skips closed connections, because these stay in the
            // list and a handle may be in use again. Bytes without an open connection are dropped.
            for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
                if ((*it)->GetConnection() == arrival.handle && !(*it)->IsClosed()) {
                    (*it)->DataReceived(arrival.bytes.data(), uint32_t(arrival.bytes.size()));
                    break;
                }
            }
        }
        arrivals.clear();
        for (size_t i = 0; i < connections_.size(); ++i) {
            PeerConnection& connection = *connections_[i];
            if (!connection.IsClosed() && !connection.Pump()) stats_.storageFailed = true;
            // A closed peer's blocks go back and its peer id is free again,
            // as when the manager deletes the connection.
            if (connection.IsClosed() && released_.insert(&connection).second) {
                // Runs once per connection. released_ can go by address because closed connections
                // are kept until the destructor, so no new one can take the same address.
                connection.GetDownload().Disconnected();
                if (!connection.GetPeerId().empty()) ForgetPeerId(connection.GetPeerId());
            }
        }
        hold.unlock();
        {
            std::unique_lock<std::mutex> inbox(inboxLock_);
            // Wakes for data or for Stop, and after 10 ms in any case, so that connections are
            // pumped even when nothing arrives. The predicate also catches data that came in
            // before the wait began.
            wake_.wait_for(inbox, std::chrono::milliseconds(10), [this] { return stopWait_ || arrived_; });
        }
        hold.lock();
    }
}

// Runs on the network thread. Data takes only inboxLock_ and is copied, so it does not depend on
// the caller's buffer; a new connection does wait for lock_. Other events change nothing here.
void WireHarness::OnEvent(NetConnHandle handle, const Net::Conn::AddressPair*, uint32_t event, void* user,
                          const uint8_t* data, uint32_t* length)
{
    auto* self = static_cast<WireHarness*>(user);
    if (event == Net::Conn::kEventData && data != nullptr && length != nullptr) {
        // Into the inbox: the network thread never waits for a pass.
        std::lock_guard<std::mutex> inbox(self->inboxLock_);
        self->inbox_.push_back({handle, std::vector<uint8_t>(data, data + *length)});
        // Only the first arrival after a swap notifies. While arrived_ is still true the loop has
        // yet to collect, and will find the later data as well.
        if (!self->arrived_) self->wake_.notify_one();
        self->arrived_ = true;
        return;
    }
    std::lock_guard<std::mutex> hold(self->lock_);
    if (event == Net::Conn::kEventConnected) {
        self->connections_.push_back(std::make_unique<PeerConnection>(*self, MakeNetConnSocket(handle)));
        PeerConnection& connection = *self->connections_.back();
        if (self->options_.bypassFloor) connection.SetReceiveTimeoutFloor(0);
    }
}

WireHarnessStats WireHarness::GetStats()
{
    std::lock_guard<std::mutex> hold(lock_);
    WireHarnessStats stats = stats_;
    // Added up afresh over all connections, closed ones included, as these remain in the list.
    stats.bytesIn = 0;
    for (const auto& connection : connections_) {
        stats.bytesIn += connection->GetDownloaded();
        stats.maxQueue = std::max(stats.maxQueue, connection->GetUploadSide().MaxQueueLength());
        const std::string& reason = connection->GetCloseReason();
        // Sorts closes by their reason: a finished seed, the remote side, or us. Of several closes
        // by us, the last in the list gives closeReason.
        if (reason == kSeedClose) {
            ++stats.seedCloses;
        } else if (!reason.empty() && reason != kRemoteClose) {
            ++stats.closedByUs;
            stats.closeReason = reason;
        }
    }
    stats.complete = blocks_ ? blocks_->Complete() : storage_.GetAmountLeft() == 0;
    return stats;
}

bool WireHarness::IsComplete()
{
    std::lock_guard<std::mutex> hold(lock_);
    return blocks_ ? blocks_->Complete() : storage_.GetAmountLeft() == 0;
}

uint32_t WireHarness::CountPeerId(const std::string& peerId) const
{
    return uint32_t(std::count(seenPeerIds_.begin(), seenPeerIds_.end(), peerId));
}

bool WireHarness::IsDirty(const std::string& addressText) const
{
    return std::find(dirty_.begin(), dirty_.end(), addressText) != dirty_.end();
}

void WireHarness::AddDirty(const std::string& addressText)
{
    // Keeps each address once, however often it is reported.
    if (!IsDirty(addressText)) dirty_.push_back(addressText);
}

void WireHarness::NoteSeenPeerId(const std::string& peerId)
{
    seenPeerIds_.push_back(peerId);
}

// Removes one entry only, so if two connections showed the same id, the other still counts. Takes
// no lock: PumpLoop calls this while holding lock_, and locking a std::mutex twice on one thread
// is undefined.
void WireHarness::ForgetPeerId(const std::string& peerId)
{
    const auto found = std::find(seenPeerIds_.begin(), seenPeerIds_.end(), peerId);
    if (found != seenPeerIds_.end()) seenPeerIds_.erase(found);
}

void WireHarness::OnConnectionMade(PeerConnection&)
{
    ++stats_.handshakes;
}

void WireHarness::OnUploaded(PeerConnection&, uint32_t bytes)
{
    ++stats_.piecesOut;
    stats_.bytesOut += bytes;
}

// Closed connections stay in the list, so its size would be too high.
uint32_t WireHarness::GetConnectionCount() const
{
    return uint32_t(std::count_if(connections_.begin(), connections_.end(),
                                  [](const auto& connection) { return !connection->IsClosed(); }));
}

void WireHarness::ForEachConnection(const std::function<void(PeerConnection&)>& visit)
{
    for (size_t i = 0; i < connections_.size(); ++i)
        if (!connections_[i]->IsClosed()) visit(*connections_[i]);
}

// blocks_ is null unless countOnly is set, which is how the download learns its mode.
std::unique_ptr<PeerDownloadHandler> WireHarness::CreateDownload(PeerConnection& connection)
{
    return std::make_unique<HarnessDownload>(connection, storage_, blocks_.get(), options_, stats_);
}

// Unchokes whoever is interested at once, with no limit on slots, and does not choke again when
// the interest ends. With chokeAll set nobody is unchoked here.
void WireHarness::InterestChanged(PeerLink& connection)
{
    if (connection.GetUpload().IsInterested() && !options_.chokeAll) connection.GetUpload().Unchoke();
}

}  // namespace Corvalde::Downloader::Testing
