/*
 * Owns a session's peer connections and carries their traffic between the network thread and the
 * session's loop. Network events enter through a static callback, which the registry admits only
 * for a listed manager; under lock_ they add a connection, buffer its data or close it. The loop's
 * ProcessConnections attaches the requester objects, pumps the connections and removes the closed
 * ones. Uploaded byte counts can start a pause in uploading, which the same loop ends once its
 * time has passed. Close shuts out new events, waits for callbacks already inside and then drops
 * the remaining connections; Reopen puts the manager back into use.
 */
#include "ConnectionManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "BitTorrentSession.h"
#include "Choker.h"
#include "ConnectionRegistry.h"
#include "Corvalde/Sys/Time.h"
#include "DownloaderTextTable.h"
#include "DownloaderUtil.h"
#include "HttpPieceSource.h"
#include "PeerDownload.h"
#include "PieceRequester.h"
#include "RateMeasure.h"
#include "StorageWrapper.h"

namespace Corvalde::Downloader {

namespace {

constexpr uint32_t kTryingWindowMs = 60000;
constexpr uint32_t kFailedWindowMs = 600000;
constexpr uint32_t kConnectTimeoutMs = 12500;
constexpr uint32_t kRecordSeconds = 15;
constexpr uint64_t kMaxThrottleMs = 20000;

// The requester's object of one connection. The connection is built on the
// network thread, where the requester must not be touched; the session's
// thread attaches the object before the connection's first pump, and every
// message reaches it from that pump.
class ManagedDownload final : public PeerDownloadHandler {
public:
    ManagedDownload(PieceRequester& requester, PeerLink& link) : requester_(requester), link_(link) {}
    ~ManagedDownload() override
    {
        // A connection that closes before its first pump never got an object, so there is nothing
        // to take back from the requester.
        if (download_ != nullptr) requester_.RemoveDownload(*download_);
    }
    ManagedDownload(const ManagedDownload&) = delete;
    ManagedDownload& operator=(const ManagedDownload&) = delete;

    // Creates the requester's object on the first call and returns the same one afterwards, so the
    // message handlers below can call it freely.
    PeerDownload& Attach()
    {
        if (download_ == nullptr) download_ = &requester_.MakeDownload(link_);
        return *download_;
    }
    PeerDownload* Get() const { return download_; }

    void GotChoke() override { Attach().GotChoke(); }
    void GotUnchoke() override { Attach().GotUnchoke(); }
    void GotHave(uint32_t index) override { Attach().GotHave(index); }
    void GotBitfield(const Bitfield& have) override { Attach().GotBitfield(have); }
    bool GotPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length) override
    {
        return Attach().GotPiece(index, begin, data, length);
    }
    // The queries from here on never attach: they can be asked before the first pump, as
    // CountInterested may do, and then answer as a choked, uninterested peer with no pieces and a
    // rate of 0.
    bool HasEveryPiece() const override { return download_ != nullptr && download_->HasEveryPiece(); }
    uint32_t BadPieceCount() const override { return download_ != nullptr ? download_->BadPieceCount() : 0; }
    void Disconnected() override
    {
        if (download_ != nullptr) download_->Disconnected();
    }
    bool IsChoked() const override { return download_ == nullptr || download_->IsChoked(); }
    bool IsInterested() const override { return download_ != nullptr && download_->IsInterested(); }
    double GetRate() const override { return download_ != nullptr ? download_->GetRate() : 0.0; }
    double PeerCompletion() const override { return download_ != nullptr ? download_->PeerCompletion() : 0.0; }
    uint32_t ActiveRequestCount() const override { return download_ != nullptr ? download_->ActiveRequestCount() : 0; }

private:
    PieceRequester& requester_;
    PeerLink& link_;
    PeerDownload* download_ = nullptr;
};

// The cast relies on the connection's handler having come from CreateDownload, which makes nothing
// but ManagedDownload.
ManagedDownload& Managed(PeerConnection& connection)
{
    return static_cast<ManagedDownload&>(connection.GetDownload());
}

// Rounds down, so 10 gives 2 and 3 gives 0. Above 2^24 a float no longer holds every integer, and
// the result is approximate.
uint32_t Quarter(uint32_t value)
{
    return static_cast<uint32_t>(static_cast<float>(value) * 0.25f);
}

// Gives the text form under which StartConnection records its attempts and compares them with live
// connections.
std::string DottedText(uint32_t networkOrder, uint32_t port)
{
    Net::Address address{};
    NetConnMakeAddress(networkOrder, static_cast<uint16_t>(port), address);
    char text[32];
    return NetConnAddressText(address, text, sizeof text);
}

}  // namespace

// Failed attempts hold an address back longer than running ones. A start 30000 ms ago means
// already trying, while at exactly 60000 ms the address may be tried again; a failure 599999 ms
// ago still refuses. An unknown address or another code means connect.
ConnectVerdict JudgeAddressHistory(bool known, uint32_t code, uint32_t ageMs)
{
    if (!known) return ConnectVerdict::kConnect;
    if (code == Net::Conn::kHistoryStarted && ageMs < kTryingWindowMs) return ConnectVerdict::kAlreadyTrying;
    if (code == Net::Conn::kHistoryFailed && ageMs < kFailedWindowMs) return ConnectVerdict::kPreviouslyFailed;
    return ConnectVerdict::kConnect;
}

// The default factory. The constructor dereferences requester, choker, storage and uploadMeasure,
// so the session must have made these four first; the local and fast measures may be null.
std::unique_ptr<SessionConnections> MakeConnectionManager(BitTorrentSession& session)
{
    ConnectionManagerParts parts;
    parts.requester = session.GetRequester();
    parts.choker = session.GetChoker();
    parts.storage = session.GetStorageWrapper();
    parts.uploadMeasure = session.GetUploadMeasure();
    parts.localUploadMeasure = session.GetLocalUploadMeasure();
    parts.fastUploadMeasure = session.GetFastUploadMeasure();
    return std::make_unique<ConnectionManager>(session, parts);
}

namespace {

std::atomic<SessionConnectionsFactory> g_factory{&MakeConnectionManager};

}  // namespace

SessionConnectionsFactory SetConnectionsFactory(SessionConnectionsFactory factory)
{
    // Null restores the default, so the stored pointer can be called without a test. The previous
    // factory is returned for a caller that wants to put it back.
    return g_factory.exchange(factory ? factory : &MakeConnectionManager);
}

std::unique_ptr<SessionConnections> MakeSessionConnections(BitTorrentSession& session)
{
    return g_factory.load()(session);
}

ConnectionManager::ConnectionManager(BitTorrentSession& session, const ConnectionManagerParts& parts)
    : session_(session), requester_(*parts.requester), choker_(*parts.choker), storage_(*parts.storage),
      uploadMeasure_(*parts.uploadMeasure), localUploadMeasure_(parts.localUploadMeasure),
      fastUploadMeasure_(parts.fastUploadMeasure)
{
    const DownloadSettings& settings = session.GetSettings();
    // Saturates instead of wrapping: 4194304 KiB times 1024 is 2^32, which would wrap to 0, and
    // OnUploaded takes 0 as no limit.
    uploadLimit_ = settings.bandwidthKiB > 0xFFFFFFFFu / 1024 ? 0xFFFFFFFFu : settings.bandwidthKiB * 1024;
    keepAliveSeconds_ = settings.connParameter3;
    receiveTimeoutSeconds_ = settings.connParameter2;
    pieceTimeoutSeconds_ = settings.connParameter1;
    maxMessageLength_ = settings.maxMessageLength;
    ratePeriod_ = settings.rateWindow;
    fudge_ = settings.uploadRateFudge;
    maxConnections_ = settings.maxAllowIn;
    connectionsPerPeer_ = std::max<uint32_t>(settings.connectionsPerPeerId, 1);

    // The fixed part of the row that CollectPeerRecords adds for the HTTP source; rate, byte count
    // and server text are filled in on a copy.
    directRecord_.addressText = DownloaderTextTable::Get().Lookup("HTTPDirectDownload");
    directRecord_.locallyInitiated = 1;
    directRecord_.peerCompletion = 1.0;
    localAddresses_.Refresh();
    // Last, because callbacks can be admitted from here on and need the settings above.
    ConnectionRegistry::Get().Add(this, busy_);
}

ConnectionManager::~ConnectionManager()
{
    // First, so that no callback can enter from here on.
    ConnectionRegistry::Get().Remove(this);
    // Callbacks admitted before the removal are still counted in busy_, and Close waits for them
    // before the members go away.
    Close();
}

void ConnectionManager::NetworkCallback(NetConnHandle handle, const Net::Conn::AddressPair* addresses,
                                        uint32_t event, void* user, const uint8_t* data, uint32_t* length)
{
    OnNetworkEvent(handle, addresses, event, user, data, length);
}

bool ConnectionManager::OnNetworkEvent(NetConnHandle handle, const Net::Conn::AddressPair*, uint32_t event,
                                       void* user, const uint8_t* data, uint32_t* length)
{
    // Counted into busy while the registry still lists the manager, so that
    // it cannot be deleted between this test and the lock below.
    if (!ConnectionRegistry::Get().Enter(user)) return false;
    // The pointer may belong to a deleted manager, so it is cast only after the registry has found
    // it listed.
    auto* self = static_cast<ConnectionManager*>(user);
    std::unique_lock lock(self->lock_);
    bool handled = false;
    // A callback that was waiting for the lock while Close began is dropped here, but still has to
    // pass the decrement below or Close would wait forever.
    if (!self->closed_.load()) {
        switch (event) {
        case Net::Conn::kEventConnected:
            self->OnConnected(handle);
            handled = true;
            break;
        case Net::Conn::kEventClosed:
        case Net::Conn::kEventConnectFailed:
            self->OnConnectionLost(handle);
            handled = true;
            break;
        case Net::Conn::kEventData:
            if (data != nullptr && length != nullptr) self->OnData(handle, data, *length);
            handled = true;
            break;
        default:
            break;
        }
    }
    self->busy_.fetch_sub(1);
    // Under the lock: Close may delete the manager as soon as it is released.
    self->idle_.notify_all();
    return handled;
}

// Takes accepted connections as well as our own attempts; for an accepted one the erase finds
// nothing. Refusal comes from a blocked address, a full table or a handle already present.
void ConnectionManager::OnConnected(NetConnHandle handle)
{
    dialling_.erase(handle);
    Net::Conn::AddressPair pair{};
    NetConnGetAddresses(handle, pair);
    // The block list is asked in host byte order.
    const uint32_t remote = ntohl(NetConnAddressParts(pair.remote, nullptr));
    if (!IsBlocked(remote) && connectionCount_.load() < maxConnections_ && connections_.count(handle) == 0) {
        // The handler made along with the connection stays unattached until the loop's first pump,
        // since this runs on the network thread.
        connections_.emplace(handle, std::make_unique<PeerConnection>(*this, MakeNetConnSocket(handle)));
        connectionCount_.store(static_cast<uint32_t>(connections_.size()));
        return;
    }
    char text[32];
    NetConnAddressText(pair.remote, text, sizeof text);
    session_.PeerLog(std::string("refused connection with ") + text);
    if (!NetConnIsClosed(handle)) NetConnClose(handle);
}

void ConnectionManager::OnConnectionLost(NetConnHandle handle)
{
    dialling_.erase(handle);
    const auto found = connections_.find(handle);
    // Only closes the connection. Removing it would reach into the requester and the choker, so
    // that is left to ProcessConnections on the session's thread.
    if (found != connections_.end()) found->second->Close();
}

void ConnectionManager::OnData(NetConnHandle handle, const uint8_t* data, uint32_t length)
{
    const auto found = connections_.find(handle);
    if (found == connections_.end()) return;
    PeerConnection& connection = *found->second;
    // Both states are read before the data goes in, as the wake-up depends on the change. Bytes
    // that merely lengthen an unfinished message do not wake the loop.
    const bool wasEmpty = connection.BufferedCount() == 0;
    const bool hadWhole = connection.HasWholeMessage();
    connection.DataReceived(data, length);
    // A message to handle should not wait out the loop's 10 ms.
    if (wasEmpty || (!hadWhole && connection.HasWholeMessage())) session_.WakeLoop();
}

bool ConnectionManager::IsBlocked(uint32_t address) const
{
    // Without a peers object no address counts as blocked.
    const SessionPeers* peers = session_.GetPeers();
    return peers != nullptr && peers->IsAddressBlocked(address);
}

bool ConnectionManager::Listen(uint16_t port, bool exactPort)
{
    NetConnInit();
    // Without exactPort the manager listens on the port after the given one, for example 6882 for
    // 6881; 65535 has no successor and would wrap to 0.
    if (!exactPort && port == 0xFFFF) return false;
    const uint16_t chosen = exactPort ? port : static_cast<uint16_t>(port + 1);
    std::lock_guard lock(lock_);
    if (!NetConnListen(chosen, &ConnectionManager::NetworkCallback, this, true)) return false;
    // Stored only on success, so that Reopen, which skips port 0, does not try a port that never
    // worked.
    listenPort_ = chosen;
    listening_ = true;
    return true;
}

void ConnectionManager::Reopen()
{
    LocalAddresses refreshed;
    // Gathered into a local copy first, so that the lock is held only for the assignment.
    refreshed.Refresh();
    std::lock_guard lock(lock_);
    localAddresses_ = refreshed;
    if (listenPort_ != 0 && !listening_) {
        // Switches the listener that Close turned off back on, and registers a new one only if
        // that fails.
        listening_ = NetConnSetListening(listenPort_, true, true) ||
                     NetConnListen(listenPort_, &ConnectionManager::NetworkCallback, this, true);
    }
    // Cleared even when listening failed, so outgoing connections work without a listener.
    closed_.store(false);
}

void ConnectionManager::Close()
{
    {
        std::lock_guard lock(lock_);
        // Set under the lock, so that a StartConnection still resolving a name sees it in its
        // second test and adds nothing after the clean-up.
        closed_.store(true);
        if (listening_) {
            listening_ = false;
            NetConnSetListening(listenPort_, false, true);
        }
    }
    if (session_.IsActive()) Net::Conn::IgnoreOwner(this);
    std::unique_lock lock(lock_);
    // The wait releases the lock, which the callbacks inside need in order to finish; they see
    // closed_ and leave without touching connections_.
    idle_.wait(lock, [this] { return busy_.load() == 0; });
    while (!connections_.empty()) {
        connections_.begin()->second->Close();
        // No record is kept, since these connections end with the manager's closing and not on
        // their own.
        RemoveConnection(connections_.begin(), false);
    }
    dialling_.clear();
}

// Call with the lock held. The iterator is invalid afterwards, so a caller that is looping must
// start from a fresh one.
void ConnectionManager::RemoveConnection(std::map<NetConnHandle, std::unique_ptr<PeerConnection>>::iterator it,
                                         bool keepRecord)
{
    // Moved out of the map to outlive the erase: the choker still reads the link's upload state.
    // The reset comes last, because it destroys the handler, which takes the download out of the
    // requester while a choker entry must no longer point to it.
    std::unique_ptr<PeerConnection> connection = std::move(it->second);
    // Taken before Disconnected, so the record shows the connection as it was before the requester
    // let go.
    if (keepRecord) closedRecords_.push_back(connection->GetInfo());
    connection->GetDownload().Disconnected();
    connections_.erase(it);
    connectionCount_.store(static_cast<uint32_t>(connections_.size()));
    choker_.ConnectionLost(*connection);
    connection.reset();
}

bool ConnectionManager::ProcessConnections()
{
    std::lock_guard lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (session_.IsStopping()) break;
        PeerConnection& connection = *it->second;
        // Must come before the pump, which delivers messages to the requester's object.
        Managed(connection).Attach();
        // A failed pump ends the pass only if storage has an error or needs a restart; otherwise
        // the connection is judged by IsClosed like the rest.
        if (!connection.Pump() && (storage_.HasIOError() || storage_.NeedsRestart())) return false;
        if (connection.IsClosed()) {
            RemoveConnection(it, true);
            // The erase invalidated the iterator, so the pass starts over and earlier connections
            // are pumped again. It still ends, because each restart leaves one connection fewer
            // and the lock keeps new ones out.
            it = connections_.begin();
        } else {
            ++it;
        }
    }
    // The signed difference survives a wrap of the seconds counter: now 5 and an end of 0xFFFFFFFE
    // give 7, so the pause is over.
    if (throttled_.load() && int32_t(Time::GetSeconds() - throttleEnd_) >= 0) Unthrottle();
    return true;
}

void ConnectionManager::Rechoke()
{
    std::lock_guard lock(lock_);
    choker_.Rechoke();
}

std::vector<PeerInfo> ConnectionManager::CollectPeerRecords(bool downloadingAllowed, HttpPieceSource* source)
{
    std::vector<PeerInfo> records;
    {
        std::lock_guard lock(lock_);
        const uint32_t now = Time::GetSeconds();
        // Closed records are dropped together and not by age. After a prune at second 100, a
        // connection closing at 114 is gone from a call at 115.
        if (int32_t(now - nextPrune_) >= 0) {
            nextPrune_ = now + kRecordSeconds;
            closedRecords_.clear();
        }
        records.reserve(closedRecords_.size() + connections_.size() + 1);
        records = closedRecords_;
        for (const auto& [handle, connection] : connections_) records.push_back(connection->GetInfo());
    }
    // Works on copies, so the lock is already released. Stable, so with equal connect times closed
    // records stay before live ones.
    std::stable_sort(records.begin(), records.end(),
                     [](const PeerInfo& a, const PeerInfo& b) { return a.connectTime < b.connectTime; });
    // Added after the sort, which keeps the HTTP source as the last row whatever its connect time.
    if (downloadingAllowed && !session_.IsComplete() && source != nullptr) {
        PeerInfo direct = directRecord_;
        direct.downloadRate = static_cast<double>(source->GetRate());
        direct.downloaded = source->GetDownloadedBytes();
        direct.peerId = source->GetServerText();
        direct.localPeer = 0;
        records.push_back(std::move(direct));
    }
    return records;
}

uint32_t ConnectionManager::CountIncoming(uint32_t* nonLocal, uint32_t* local) const
{
    std::lock_guard lock(lock_);
    // Index 0 counts public addresses and index 1 private ones; either output pointer may be null.
    uint32_t split[2] = {};
    for (const auto& [handle, connection] : connections_)
        if (!connection->IsLocallyInitiated()) ++split[connection->IsPrivateAddress() ? 1 : 0];
    if (nonLocal != nullptr) *nonLocal = split[0];
    if (local != nullptr) *local = split[1];
    return split[0] + split[1];
}

uint32_t ConnectionManager::CountInterested() const
{
    std::lock_guard lock(lock_);
    uint32_t count = 0;
    for (const auto& [handle, connection] : connections_)
        if (connection->GetDownload().IsInterested()) ++count;
    return count;
}

uint32_t ConnectionManager::GetSeenPeerCount() const
{
    std::lock_guard lock(lock_);
    return static_cast<uint32_t>(seenPeers_.size());
}

// Takes effect at the next OnUploaded; a pause already running keeps its end time.
void ConnectionManager::SetUploadLimit(uint32_t limit)
{
    uploadLimit_.store(limit);
}

void ConnectionManager::SetDownloadLimit(uint32_t limit)
{
    downloadLimit_.store(limit);
}

bool ConnectionManager::IsAtConnectionLimit() const
{
    const DownloadStatus& status = session_.GetStatus();
    return IsAtConnectionLimit(status.incoming + status.outgoing);
}

bool ConnectionManager::IsAtConnectionLimit(uint32_t count) const
{
    // After incoming connections have been seen, the argument is ignored and the live count is
    // held to a quarter, while OnConnected still accepts up to the full maximum. For a maximum of
    // 40, ten connections are below the limit and eleven are at it.
    if (hadIncoming_.load()) return connectionCount_.load() > Quarter(maxConnections_);
    return maxConnections_ <= count;
}

uint32_t ConnectionManager::GetIncomingQuota() const
{
    return hadIncoming_.load() ? Quarter(maxConnections_) : maxConnections_;
}

bool ConnectionManager::StartConnection(const PeerAddress& peer)
{
    // Checked before the cast, which would turn a negative port into a large unsigned one.
    if (peer.port <= 0 || peer.port > 0xFFFF) return false;
    return StartConnection(peer.ip, static_cast<uint32_t>(peer.port));
}

bool ConnectionManager::StartConnection(const std::string& ipText, uint32_t port)
{
    if (closed_.load() || port == 0 || port > 0xFFFF) return false;
    // Resolving may ask the network (a local peer's host name): never
    // under the lock, which the network thread and the loop wait for.
    const uint32_t resolved = NetConnResolve(ipText.c_str());
    if (resolved == 0) {
        session_.PeerLog("cannot resolve " + EscapeUnprintable(ipText, false));
        return false;
    }
    // Host order serves the local and blocked address tests; connecting and the address history
    // take the network order value.
    const uint32_t address = ntohl(resolved);
    std::lock_guard lock(lock_);
    // Tested again, since Close may have run while the name was being resolved without the lock.
    if (closed_.load()) return false;
    // Keeps the session from dialling its own listener, which a peer list may well contain.
    if (port == listenPort_ && localAddresses_.Contains(address)) return false;
    if (IsBlocked(address)) return false;
    const std::string text = DottedText(resolved, port);
    const uint16_t port16 = static_cast<uint16_t>(port);
    bool started = false;
    // This attempt asks neither the address history nor dialling_. The flag started makes the
    // refusals further down report that a connection was begun all the same.
    if (connectionsPerPeer_ > 1) {
        NetConnConnect(resolved, port16, &ConnectionManager::NetworkCallback, this, nullptr, 0,
                       Net::Conn::ConnectOptions{0, false});
        session_.PeerLog("attempting to connect to " + text);
        started = true;
    }
    uint32_t code = 0, timeMs = 0;
    const bool known = Net::Conn::GetAddressHistory(resolved, port16, code, timeMs);
    // The unsigned difference stays right when the millisecond clock wraps: a start at 0xFFFFFF00
    // seen at 0x100 is 512 ms old.
    switch (JudgeAddressHistory(known, code, Time::GetMilliseconds() - timeMs)) {
    case ConnectVerdict::kAlreadyTrying:
        session_.PeerLog(" - already trying to connect to " + text);
        return started;
    case ConnectVerdict::kPreviouslyFailed:
        session_.PeerLog(" - previously failed to connect to " + text);
        return started;
    case ConnectVerdict::kConnect:
        break;
    }
    // A tracker lists the peers we are connected to in every answer; the
    // handshake would refuse a second connection with the same peer id.
    // Our own attempt counts from the connect until its connection is here.
    const bool live = std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        return !entry.second->IsClosed() && entry.second->GetAddressText() == text;
    });
    const bool pending =
        std::any_of(dialling_.begin(), dialling_.end(), [&](const auto& entry) { return entry.second == text; });
    if (live || pending) {
        session_.PeerLog(" - already trying to connect to " + text);
        return started;
    }
    const NetConnHandle handle = NetConnConnect(resolved, port16, &ConnectionManager::NetworkCallback, this, nullptr,
                                                0, Net::Conn::ConnectOptions{kConnectTimeoutMs, false});
    // The lock is still held, so a callback for this handle cannot erase the entry before it is
    // written. Handle 0 is not entered, as no event would come to remove it.
    if (handle != 0) dialling_[handle] = text;
    session_.PeerLog("attempting to connect to " + text);
    return true;
}

void ConnectionManager::OnUploaded(PeerConnection&, uint32_t bytes)
{
    OnUploaded(bytes);
}

void ConnectionManager::OnUploaded(uint32_t bytes)
{
    std::lock_guard lock(lock_);
    const bool fast = session_.IsFastProfile();
    uploadMeasure_.Update(bytes);
    if (fast && fastUploadMeasure_ != nullptr) fastUploadMeasure_->Update(bytes);
    // Computed in double, because five times a limit can exceed 32 bits: 1073741824 * 5 is
    // 5368709120 and is capped at 0xFFFFFFFF.
    const double scaled = double(uploadLimit_.load()) * (fast ? 5.0 : 1.0);
    const uint32_t cap = scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
    // A cap of 0 means no limit; a rate exactly at the cap starts no pause.
    if (cap == 0 || !(uploadMeasure_.GetRate(0) > double(cap))) return;
    // Until the 8-s rate itself is back at the cap: an estimate over the
    // measure's 20-s period pauses several times too long and leaves the
    // uploads well below the limit.
    const uint64_t waitMs = std::min<uint64_t>(uploadMeasure_.TimeUntilShortRate(cap), kMaxThrottleMs);
    if (waitMs == 0) return;
    // ProcessConnections ends the pause at the second set below. A wait of 1500 ms begun at 10.2 s
    // would end at 11.7 s and is rounded up to 12.
    throttled_.store(true);
    // Whole seconds, never before the rate is back at the cap.
    throttleEnd_ = static_cast<uint32_t>((Time::GetNanoseconds() + waitMs * 1000000u + 999999999u) / 1000000000u);
}

// Restarts uploads one at a time, the slowest first. Runs under the lock that ProcessConnections
// holds.
void ConnectionManager::Unthrottle()
{
    // Cleared first, so that the loop can notice OnUploaded setting it again and stop there.
    throttled_.store(false);
    while (!throttled_.load()) {
        PeerConnection* slowest = nullptr;
        uint64_t slowestRate = 0;
        for (const auto& [handle, connection] : connections_) {
            Upload& upload = connection->GetUploadSide();
            // Only an upload that is unchoked, has queries waiting and has sent its earlier data
            // can make use of a flush.
            if (upload.IsChoked() || !upload.HasQueries() || !connection->IsFlushed()) continue;
            const uint64_t rate = static_cast<uint64_t>(upload.GetRate());
            // The strict comparison leaves ties to the earlier handle: of 900, 300 and 300 the
            // second is chosen.
            if (slowest == nullptr || rate < slowestRate) {
                slowest = connection.get();
                slowestRate = rate;
            }
        }
        if (slowest == nullptr) return;
        slowest->GetUploadSide().Flushed();
        // Measured anew after each flush, so that the remaining uploads do not all start when the
        // rate is already above the limit.
        if (double(uploadLimit_.load()) < uploadMeasure_.GetRate(0)) return;
    }
}

uint32_t ConnectionManager::CountPeerId(const std::string& peerId) const
{
    std::lock_guard lock(lock_);
    return static_cast<uint32_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& entry) {
        // A closed connection stays in the map until the loop removes it, and must not count
        // against a peer that comes back meanwhile.
        return !entry.second->IsClosed() && entry.second->GetPeerId() == peerId;
    }));
}

bool ConnectionManager::IsDirty(const std::string& addressText) const
{
    std::lock_guard lock(lock_);
    return std::find(dirtyPeers_.begin(), dirtyPeers_.end(), addressText) != dirtyPeers_.end();
}

void ConnectionManager::AddDirty(const std::string& addressText)
{
    std::lock_guard lock(lock_);
    // Each address is entered once, so repeated reports do not lengthen the list that IsDirty
    // searches.
    if (std::find(dirtyPeers_.begin(), dirtyPeers_.end(), addressText) == dirtyPeers_.end())
        dirtyPeers_.push_back(addressText);
}

void ConnectionManager::NoteSeenPeerId(const std::string& peerId)
{
    std::lock_guard lock(lock_);
    seenPeers_.insert(peerId);
}

// The seen-peer count is of every peer id that ever completed a handshake,
// and CountPeerId counts the live connections: nothing to forget here.
void ConnectionManager::ForgetPeerId(const std::string&) {}

void ConnectionManager::OnConnectionMade(PeerConnection& connection)
{
    // Get is null for a handler not yet attached, which the choker treats as rate 0 and not
    // snubbed. During a pump the object is there, because ProcessConnections attaches it first.
    choker_.ConnectionMade(connection, Managed(connection).Get());
}

uint64_t ConnectionManager::GetDownloadRate() const
{
    return session_.GetDownloadRate8s();
}

void ConnectionManager::ForEachConnection(const std::function<void(PeerConnection&)>& visit)
{
    std::lock_guard lock(lock_);
    // The visitor runs under the lock and must not add or remove connections, which could
    // invalidate the loop's iterator.
    for (const auto& [handle, connection] : connections_) visit(*connection);
}

void ConnectionManager::AddLocalUpload(uint32_t bytes)
{
    if (localUploadMeasure_ != nullptr) localUploadMeasure_->Update(bytes);
}

ChokerNotes& ConnectionManager::GetChoker()
{
    return choker_;
}

std::unique_ptr<PeerDownloadHandler> ConnectionManager::CreateDownload(PeerConnection& connection)
{
    // Runs while OnConnected builds the connection on the network thread, so it only stores the
    // references and leaves the requester untouched.
    return std::make_unique<ManagedDownload>(requester_, connection);
}

bool ConnectionManager::IsStopping() const
{
    return session_.IsStopping();
}

bool ConnectionManager::IsDiskPaused() const
{
    return session_.IsDiskPaused();
}

bool ConnectionManager::IsUploadOnly() const
{
    return session_.IsUploadOnly();
}

bool ConnectionManager::LocalPeerAdded() const
{
    return session_.IsLocalPeerAdded();
}

bool ConnectionManager::IsPeerByDNSSD(const std::string& peerId) const
{
    const SessionPeers* peers = session_.GetPeers();
    // Without a peers object no peer counts as found by DNS-SD.
    return peers != nullptr && peers->IsPeerByDNSSD(peerId);
}

void ConnectionManager::OnPeerInterested(PeerConnection&)
{
    session_.OnPeerInterested();
}

void ConnectionManager::PeerLog(const std::string& line)
{
    session_.PeerLog(line);
}

uint32_t ConnectionManager::QueuedPeerCount() const
{
    return session_.GetStatus().queuedPeers;
}

bool ConnectionManager::UsesPeerBudget() const
{
    // The qualifier picks the free function; the bare name would find this member and not compile
    // with an argument.
    return Downloader::UsesPeerBudget(session_.GetSettings());
}

bool ConnectionManager::GetPeerCheckFlag() const
{
    return session_.GetSettings().peerCheckFlag != 0;
}

std::array<uint8_t, 20> ConnectionManager::GetInfoHash() const
{
    return session_.GetInfoHash();
}

std::array<uint8_t, 20> ConnectionManager::GetPeerId() const
{
    return session_.GetPeerId();
}

std::string ConnectionManager::GetLogFolder() const
{
    return session_.GetLogFolder();
}

}  // namespace Corvalde::Downloader
