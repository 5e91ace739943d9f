/*
 * Ties a download session to local-network discovery, feeds the session's peer queue and judges
 * which addresses to refuse. Registration packs the download's number and peer id into an instance
 * name; browse results return through a static callback, are unpacked by the matching decoder, and
 * those for the same download enter the queue that the connect tick empties. RegisterLocalPeer has
 * to succeed before browsing or polling does anything. The set of local peer ids links browse
 * results to later IsPeerByDNSSD questions.
 */
#include "SessionPeerQueue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "AddressRangeTable.h"
#include "BitTorrentSession.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderUtil.h"
#include "LocalPeerDiscovery.h"
#include "RegionServerTable.h"
#include "ReportParameter.h"

namespace Corvalde::Downloader {

namespace {

constexpr const char* kServiceType = "_cvdn._tcp";
constexpr std::size_t kMaxLabel = 63;
constexpr const char* kPrefix = "CVDN";

std::unique_ptr<SessionPeers> MakePeerQueue(BitTorrentSession& session)
{
    return std::make_unique<SessionPeerQueue>(session);
}

// Never null: SetPeersFactory swaps a null argument for the default, so MakeSessionPeers can call
// the pointer unchecked.
std::atomic<SessionPeersFactory> g_factory{&MakePeerQueue};

}  // namespace

SessionPeersFactory SetPeersFactory(SessionPeersFactory factory)
{
    // The exchange hands back the previous factory in one atomic step, so a caller can put it back
    // later without losing a concurrent change.
    return g_factory.exchange(factory ? factory : &MakePeerQueue);
}

std::unique_ptr<SessionPeers> MakeSessionPeers(BitTorrentSession& session)
{
    return g_factory.load()(session);
}

std::string LocalPeerInstanceName(uint32_t infoHashAdler, const std::string& peerId)
{
    const std::string printable = EscapeUnprintable(peerId, false);
    // Base64 turns 3 bytes into 4 characters: 20 printable bytes need 28 and a terminator, and 20
    // / 3 * 4 + 8 gives 32. The size is taken after escaping, which can lengthen the text.
    std::vector<char> encoded(printable.size() / 3 * 4 + 8);
    Base64EncodeText(printable.c_str(), encoded.data(), encoded.size());
    std::string name = kPrefix + std::to_string(infoHashAdler) + "-";
    std::string base64 = encoded.data();
    // A ten-digit number makes the name 15 characters, leaving 48 for Base64, or 36 bytes of text.
    // With nine digits 49 are left and the cut still falls at 48, because a broken group of four
    // would not decode cleanly.
    if (name.size() + base64.size() > kMaxLabel)
        base64.resize((kMaxLabel - name.size()) / 4 * 4);
    return name + base64;
}

bool DecodeLocalPeerName(const std::string& name, uint32_t& number, std::string& peerIdText)
{
    const std::size_t prefix = std::strlen(kPrefix);
    if (name.size() < prefix || name.compare(0, prefix, kPrefix) != 0)
        return false;
    const std::size_t dash = name.find('-', prefix);
    if (dash == std::string::npos)
        return false;
    // Longer numbers would wrap to another download's number.
    const std::size_t digits = dash - prefix;
    // Ten digits stay below 10^10, so the 64-bit sum cannot overflow before the 32-bit check;
    // 4294967296 passes here and is refused there.
    if (digits < 1 || digits > 10)
        return false;
    uint64_t value = 0;
    for (std::size_t i = prefix; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (value > 0xFFFFFFFFu)
        return false;
    const std::string base64 = name.substr(dash + 1);
    if (base64.empty())
        return false;
    // 28 characters give room for 25 bytes, enough for the 21 they can decode to and a terminator.
    std::vector<char> decoded(base64.size() / 4 * 3 + 4);
    Base64DecodeText(decoded.data(), base64.c_str(), decoded.size());
    // The text ends at its first 0: a peer id text holds no 0 byte.
    peerIdText = decoded.data();
    if (peerIdText.empty())
        return false;
    // Written on success alone, whereas peerIdText may already have been emptied when the decoder
    // returns false.
    number = static_cast<uint32_t>(value);
    return true;
}

SessionPeerQueue::SessionPeerQueue(BitTorrentSession& session) : session_(session) {}

SessionPeerQueue::~SessionPeerQueue() = default;

void SessionPeerQueue::ConnectQueuedPeers()
{
    std::lock_guard lock(session_.GetPeerQueueLock());
    // Shutdown clears running under this lock before it deletes the manager.
    SessionConnections* connections = session_.GetConnections();
    if (!session_.IsRunning() || session_.IsStopRequested() || connections == nullptr)
        return;
    std::deque<PeerAddress>& queue = session_.GetNewPeers();
    if (queue.empty() || connections->IsAtConnectionLimit())
        return;
    // A copy, used for each attempt of this tick. The entry leaves the queue afterwards whether or
    // not a connection came of it, and with connectsPerTick 0 it leaves without an attempt.
    const PeerAddress peer = queue.front();
    const uint32_t attempts = session_.GetSettings().connectsPerTick;
    for (uint32_t i = 0; i < attempts; ++i)
        connections->StartConnection(peer);
    queue.pop_front();
}

bool SessionPeerQueue::RegisterLocalPeer()
{
    // Each call starts over with a new discovery object and port 0, so a failed repeat cannot
    // leave the earlier port on show. Callback and browsing belong to the old object and must be
    // set up again through BrowseLocalPeers.
    discovery_ = std::make_unique<LocalPeerDiscovery>();
    localService_ = 0;
    if (session_.GetSettings().noLocalPeers)
        return false;
    const std::array<uint8_t, 20> hash = session_.GetInfoHash();
    // Raw id bytes may include 0, so the string below is built with an explicit size.
    const std::array<uint8_t, 20> id = session_.GetPeerId();
    // The seed 0 and the 20 raw hash bytes are part of the name format: AddRemovePeer computes its
    // own number the same way, and a change on one side would make no name match.
    const std::string name = LocalPeerInstanceName(Hash::Adler32(hash.data(), hash.size(), 0),
                                                   std::string(reinterpret_cast<const char*>(id.data()), id.size()));
    session_.PeerLog("registering bonjour peer... : " + name);
    const uint16_t port = session_.GetListeningPort();
    discovery_->Register(name.c_str(), kServiceType, port);
    CReportParameter* statistics = session_.GetStatistics();
    if (IsDiscoveryActive()) {
        session_.SetStatusText("Found Bonjour service and registering a local peer.");
        if (statistics != nullptr)
            statistics->localService = 1;
        localService_ = port;
        return true;
    }
    session_.SetStatusText("Not found Bonjour service.");
    if (statistics != nullptr)
        statistics->localService = 0;
    return false;
}

// The null test covers calls made before RegisterLocalPeer.
bool SessionPeerQueue::IsDiscoveryActive() const { return discovery_ != nullptr && discovery_->registered(); }

void SessionPeerQueue::BrowseLocalPeers()
{
    if (!IsDiscoveryActive())
        return;
    // Set before browsing starts, so that the first result already has a receiver. The raw this
    // pointer is the user value that OnLocalPeer casts back.
    discovery_->SetCallback(&SessionPeerQueue::OnLocalPeer, this);
    discovery_->Browse(kServiceType);
}

void SessionPeerQueue::ProcessLocalPeers()
{
    if (IsDiscoveryActive())
        discovery_->Poll();
}

void SessionPeerQueue::OnLocalPeer(const LocalPeerRecord& peer, const char* host, uint32_t port, bool added,
                                   void* user)
{
    auto* self = static_cast<SessionPeerQueue*>(user);
    if (self == nullptr)
        return;
    // A null host becomes an empty string, since a std::string must not be built from null; the
    // port keeps its low 16 bits.
    self->AddRemovePeer(added, peer.instanceName, host != nullptr ? host : "", static_cast<uint16_t>(port));
}

void SessionPeerQueue::AddRemovePeer(bool added, const std::string& name, const std::string& host, uint16_t port)
{
    const DownloaderLog& log = session_.GetPeerLogObject();
    // Names and hosts come from the network: logged in printable form.
    const std::string shownName = EscapeUnprintable(name, false);
    const std::string shownHost = EscapeUnprintable(host, false);
    uint32_t number = 0;
    std::string peerIdText;
    if (!DecodeLocalPeerName(name, number, peerIdText)) {
        log.WriteLevel(2, "Bonjour AddRemovePeer : decoding name failed. : " + shownName);
        return;
    }
    const std::array<uint8_t, 20> hash = session_.GetInfoHash();
    const uint32_t own = Hash::Adler32(hash.data(), hash.size(), 0);
    const std::string numbers = std::to_string(number) + (number == own ? " == " : " != ") + std::to_string(own);
    // Other downloads advertise under the same service type, so the number is what tells them
    // apart.
    if (number != own) {
        log.WriteLevel(2, "Bonjour AddRemovePeer : not matched with my torrent " + shownHost + " : " + shownName +
                              " : " + numbers);
        return;
    }
    log.WriteLevel(2, "Bonjour AddRemovePeer : matched with my torrent " + shownHost + " : " + shownName + " : " +
                          numbers);
    if (added) {
        log.WriteLevel(2, "Bonjour AddPeerToQueue " + shownHost + " (" + std::to_string(port) + "): " + shownName);
        PeerAddress peer;
        peer.ip = host;
        peer.port = port;
        session_.AddPeerToQueue(peer, true);
        // A set: a peer announced twice is queued twice but remembered once.
        localPeers_.insert(peerIdText);
    } else {
        log.WriteLevel(2, "Bonjour Remove Peer " + EscapeUnprintable(peerIdText, false));
        // Forgets the id alone; an address already queued stays there.
        localPeers_.erase(peerIdText);
    }
    session_.MarkLocalPeerAdded();
    CReportParameter* statistics = session_.GetStatistics();
    // A high-water mark of the remembered peers plus one: two peers give 3, and a later removal
    // does not lower it.
    if (statistics != nullptr)
        statistics->maxLocalPeers =
            std::max(statistics->maxLocalPeers, static_cast<int32_t>(localPeers_.size() + 1));
}

bool SessionPeerQueue::IsPeerByDNSSD(const std::string& peerId) const
{
    // Takes the raw id and escapes it with the same flag as LocalPeerInstanceName, because the set
    // holds the escaped text.
    const std::string key = EscapeUnprintable(peerId, false);
    const bool local = localPeers_.count(key) != 0;
    session_.GetPeerLogObject().WriteLevel(2, "Bonjour IsPeerByDNSSD " + key + " returns " +
                                                  (local ? "true" : "false"));
    return local;
}

// Each pair of flags shares one table lookup, skipped when both are off. Setting both flags of a
// pair refuses every address, and with all four off nothing is refused.
bool SessionPeerQueue::IsAddressBlocked(uint32_t address) const
{
    const DownloadSettings& settings = session_.GetSettings();
    if (settings.refuseRegionPeers || settings.refuseOtherPeers) {
        // The region table keeps socket-order addresses.
        const bool region = RegionServerTable::Instance().Contains(htonl(address));
        if (settings.refuseRegionPeers && region)
            return true;
        if (settings.refuseOtherPeers && !region)
            return true;
    }
    if (settings.refuseRangePeers || settings.refuseOutsideRangePeers) {
        // Unlike the region table, this one is asked with the host-order address; swapping it
        // would look up a different address.
        const bool range = IsInAddressRangeTable(address);
        if (settings.refuseRangePeers && range)
            return true;
        if (settings.refuseOutsideRangePeers && !range)
            return true;
    }
    return false;
}

}  // namespace Corvalde::Downloader
