/*
 * Downloads a payload of its own making until it is whole or the tick limit is reached, and
 * records each rule broken on the way. Run seeds the random source, lets Prepare write the
 * reference, hash the pieces and build the objects, then steps through ticks: Events changes the
 * peers, the links' Pump sends requests, Answer delivers blocks. Requests sent come back through
 * SimPeer's listener methods into Swarm, which files them in the peer's pending list for Answer to
 * serve later. Beside this Swarm keeps its own count of piece holders and its own map of received
 * blocks, and holds the real objects against them.
 */
#include "SwarmSimulator.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Bitfield.h"
#include "Choker.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderRandom.h"
#include "FakeClock.h"
#include "FakePeerLink.h"
#include "FakeSwarmHost.h"
#include "PieceRequester.h"
#include "PiecePicker.h"
#include "RecordingWrapperHost.h"
#include "ReportParameter.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace Corvalde::Downloader::Testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileNames[] = {"first.bin", "second.bin", "third.bin"};
constexpr std::size_t kViolationTexts = 10;

// A xorshift generator, of which each step gives its top byte, so the same length and seed give
// the same payload. The added 1 gives seed 0 a start of 1; a state of zero would stay zero and
// fill the payload with zeros.
std::string MakePayload(uint64_t length, uint64_t seed)
{
    std::string bytes(length, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return bytes;
}

// Works in millionths: 0.01 is true for draws below 10000 of 1000000. A probability under one
// millionth truncates to 0 and is never true.
bool Chance(double probability) { return RandomBelow(1000000) < uint32_t(probability * 1000000.0); }

class Swarm;

// One simulated peer, which outlives its connections: pieces and speed carry over a reconnect,
// while link, download, pending and budget start afresh in Connect.
struct SimPeer final : FakePeerLink::Listener {
    struct Pending {
        // First tick at which the answer may go out; a peer short of budget sends it later.
        uint64_t due;
        RequestRecord record;
    };

    Swarm* swarm = nullptr;
    bool seedPeer = false;
    bool ownKind = false;
    Bitfield pieces;
    std::unique_ptr<FakePeerLink> link;
    // Owned by the requester and null while disconnected, so it may be used only when connected is
    // true.
    PeerDownload* download = nullptr;
    bool connected = false;
    uint64_t reconnectAt = 0;
    bool chokingUs = true;
    uint64_t unchokeAt = 0;
    std::vector<Pending> pending;
    double speed = 1;
    double budget = 0;

    void RequestQueued(FakePeerLink& link, const RequestRecord& record) override;
    void RequestSent(FakePeerLink& link, const RequestRecord& record, bool direct) override;
    void CancelSent(FakePeerLink& link, const RequestRecord& record) override;
};

// Members are declared after the ones they are built from (requester_ after host_, wrapper_ and
// picker_), so that destruction in reverse order leaves no dangling reference. One object serves
// one Run, since tick_ and result_ are not reset.
class Swarm {
public:
    explicit Swarm(const SwarmOptions& options) : options_(options) {}
    SwarmResult Run();

    void RequestQueued(SimPeer& peer, const RequestRecord& record);
    void RequestSent(SimPeer& peer, const RequestRecord& record, bool direct);
    void CancelSent(SimPeer& peer, const RequestRecord& record);

private:
    bool Prepare();
    void Connect(SimPeer& peer);
    void Disconnect(SimPeer& peer);
    void Events(SimPeer& peer);
    void Answer(SimPeer& peer);
    void Deliver(SimPeer& peer, const RequestRecord& record);
    void CheckBacklog(const SimPeer& peer);
    void CheckCounts();
    void Violation(const std::string& text);
    // Only the last piece differs in length. Hashing must use this value, or the last hash would
    // read past the end of payload_.
    uint32_t PieceLength(uint32_t i) const { return i + 1 < options_.pieces ? options_.pieceLength : lastLength_; }
    std::string HashFiles() const;

    SwarmOptions options_;
    SwarmResult result_;
    uint64_t tick_ = 0;
    std::string payload_;
    uint32_t lastLength_ = 0;
    std::vector<MetaInfo::FileEntry> files_;
    std::vector<uint8_t> hashes_;
    // Per piece, how many connected peers have it. Connect, Disconnect and a new piece in Events
    // must each keep it in step with the peers, or CheckCounts reports false violations.
    std::vector<uint32_t> realCount_;
    // One flag per block slot, with blocksPerPiece_ slots for each piece. The short last piece may
    // leave some of its slots unused.
    std::vector<bool> got_;
    uint32_t blocksPerPiece_ = 1;
    double badPhase_ = 0;

    FakeSwarmHost host_;
    RecordingWrapperHost wrapperHost_;
    CReportParameter stats_;
    volatile uint8_t stop_ = 0;
    std::unique_ptr<TorrentStorage> storage_;
    std::unique_ptr<StorageWrapper> wrapper_;
    std::unique_ptr<PiecePicker> picker_;
    std::unique_ptr<PieceRequester> requester_;
    std::unique_ptr<Choker> choker_;
    std::vector<std::unique_ptr<SimPeer>> peers_;
};

void SimPeer::RequestQueued(FakePeerLink&, const RequestRecord& record) { swarm->RequestQueued(*this, record); }
void SimPeer::RequestSent(FakePeerLink&, const RequestRecord& record, bool direct)
{
    swarm->RequestSent(*this, record, direct);
}
void SimPeer::CancelSent(FakePeerLink&, const RequestRecord& record) { swarm->CancelSent(*this, record); }

// Counts every violation but keeps the text of the first kViolationTexts, so a fault that repeats
// each tick cannot fill memory.
void Swarm::Violation(const std::string& text)
{
    ++result_.violations;
    if (result_.violationTexts.size() < kViolationTexts)
        result_.violationTexts.push_back("tick " + std::to_string(tick_) + ": " + text);
}

// Checks the options, writes the reference, then builds the objects in the order of their
// dependence. On false, result_.error is set and Run returns without a tick. The random source
// must be seeded before, as the peers are drawn here.
bool Swarm::Prepare()
{
    const SwarmOptions& o = options_;
    if (o.pieces == 0 || o.pieceLength < 3 || o.requestSize == 0 || o.peers == 0 || o.folder.empty()) {
        result_.error = "pieces, peers, request size and folder must be set and the piece length at least 3";
        return false;
    }
    std::string folder = o.folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        result_.error = "cannot make " + folder + ": " + error.message();
        return false;
    }
    // An earlier run's files would be taken as data already had.
    for (const char* name : kFileNames)
        for (const std::string suffix : {"", ".part"})
            if (fs::exists(folder + "/" + name + suffix)) {
                result_.error = folder + " already holds " + name + suffix;
                return false;
            }

    // Makes the last piece shorter than the rest, so that the odd length is exercised: 32768 gives
    // 32768 - 10922 = 21846. A piece length under 3 would not be shortened, hence the check above.
    lastLength_ = o.pieceLength - o.pieceLength / 3;
    const uint64_t total = uint64_t(o.pieces - 1) * o.pieceLength + lastLength_;
    payload_ = MakePayload(total, o.seed);
    {
        std::ofstream ref(folder + ".ref", std::ios::binary | std::ios::trunc);
        ref.write(payload_.data(), std::streamsize(payload_.size()));
        if (!ref) {
            result_.error = "cannot write " + folder + ".ref";
            return false;
        }
    }
    // Cuts at thirds of the payload without regard to piece borders, so pieces can span two files.
    // With 64 pieces of 32768 the total is 2086230 and the first cut 695410, which lies 7282 bytes
    // into piece 21.
    const uint64_t cut1 = total / 3, cut2 = total * 2 / 3;
    files_ = {{folder + "/" + kFileNames[0], int64_t(cut1)},
              {folder + "/" + kFileNames[1], int64_t(cut2 - cut1)},
              {folder + "/" + kFileNames[2], int64_t(total - cut2)}};
    hashes_.resize(std::size_t(o.pieces) * 20);
    for (uint32_t i = 0; i < o.pieces; ++i)
        Hash::SHA1::Compute(hashes_.data() + std::size_t(i) * 20, payload_.data() + uint64_t(i) * o.pieceLength,
                            PieceLength(i));

    host_.settings.requestBacklog = o.backlog;
    host_.settings.maxRequests = o.maxRequests;
    host_.settings.requestSize = o.requestSize;
    wrapperHost_.state = kStateDownloading;
    wrapperHost_.infoHash = {0x5A, 0x17};
    storage_ = std::make_unique<TorrentStorage>();
    storage_->SetTrailerOwner(wrapperHost_.infoHash);
    if (!storage_->Initialize(files_, false, false)) {
        result_.error = "cannot open the files in " + folder;
        return false;
    }
    wrapper_ = std::make_unique<StorageWrapper>();
    wrapper_->Initialize(&wrapperHost_, storage_.get(), o.requestSize, hashes_.data(), o.pieces,
                         int32_t(o.pieceLength), 0, true, &stop_, false, false, &stats_);
    picker_ = std::make_unique<PiecePicker>(o.pieces, int32_t(host_.settings.pickerParameter));
    requester_ = std::make_unique<PieceRequester>(host_, *wrapper_, *picker_, o.pieces, RequesterMeters{});
    choker_ = std::make_unique<Choker>(host_, host_.settings.maxUploads, host_.settings.minUploads);

    // Rounds up, so a shorter last block has a slot too: a piece of 40000 with requests of 16384
    // needs 3.
    blocksPerPiece_ = (o.pieceLength + o.requestSize - 1) / o.requestSize;
    got_.assign(std::size_t(o.pieces) * blocksPerPiece_, false);
    realCount_.assign(o.pieces, 0);
    badPhase_ = double(RandomBelow(1000)) / 1000.0;

    // At least one seed, whatever the option says, so that every piece has a holder; and no more
    // seeds than peers.
    const uint32_t seeds = std::min(std::max<uint32_t>(o.seeds, 1), o.peers);
    for (uint32_t p = 0; p < o.peers; ++p) {
        auto peer = std::make_unique<SimPeer>();
        peer->swarm = this;
        peer->seedPeer = p < seeds;
        peer->ownKind = p < o.ownKindPeers;
        peer->pieces = Bitfield(o.pieces);
        // The percentage chance for each single piece, drawn once per leecher, so that leechers
        // differ in how much they have.
        const uint32_t share = peer->seedPeer ? 100 : RandomBelow(80);
        for (uint32_t i = 0; i < o.pieces; ++i)
            if (peer->seedPeer || RandomBelow(100) < share) peer->pieces.Set(i);
        // Blocks per tick: 500 thousandths is 0.5, one block every second tick. A drawn speed lies
        // from 0.1 up to just under 1.
        peer->speed = o.peerSpeedMilli ? o.peerSpeedMilli / 1000.0 : (100 + RandomBelow(900)) / 1000.0;
        peers_.push_back(std::move(peer));
    }
    return true;
}

// Makes a new link and download for the peer, who starts out choking us. The choker learns of the
// link before the bitfield comes in, and realCount_ is raised before GotBitfield.
void Swarm::Connect(SimPeer& peer)
{
    peer.link = std::make_unique<FakePeerLink>();
    peer.link->listener = &peer;
    peer.link->upload.interested = RandomBelow(2) == 1;
    // The explicit length 5 is needed because the prefix holds a zero byte, at which a plain C
    // string would end. With 15 more characters the id has the 20 bytes of a peer id.
    if (peer.ownKind) peer.link->peerId = std::string("CVL\0\x02", 5) + std::string(15, 'p');
    peer.download = &requester_->MakeDownload(*peer.link);
    peer.connected = true;
    peer.chokingUs = true;
    // Between 1 and 20 ticks from now, so peers do not all unchoke together.
    peer.unchokeAt = tick_ + 1 + RandomBelow(20);
    peer.pending.clear();
    peer.budget = 0;
    for (uint32_t i = 0; i < options_.pieces; ++i)
        if (peer.pieces.Test(i)) ++realCount_[i];
    choker_->ConnectionMade(*peer.link, peer.download);
    peer.download->GotBitfield(peer.pieces);
}

// The link goes last: the choker is given it by reference and the download was made on it.
// RemoveDownload ends the life of the download, so the pointer is cleared. The peer comes back
// after 10 to 59 ticks.
void Swarm::Disconnect(SimPeer& peer)
{
    peer.download->Disconnected();
    choker_->ConnectionLost(*peer.link);
    requester_->RemoveDownload(*peer.download);
    peer.download = nullptr;
    peer.link.reset();
    peer.pending.clear();
    peer.connected = false;
    peer.reconnectAt = tick_ + 10 + RandomBelow(50);
    for (uint32_t i = 0; i < options_.pieces; ++i)
        if (peer.pieces.Test(i)) --realCount_[i];
}

// One tick's changes for one peer. A connect or disconnect takes the whole turn; otherwise several
// of the later events can happen in the same tick.
void Swarm::Events(SimPeer& peer)
{
    if (!peer.connected) {
        if (tick_ >= peer.reconnectAt) Connect(peer);
        return;
    }
    // We closed it (seed meets seed) or it goes away.
    if (peer.link->IsClosed() || (options_.disconnects && Chance(0.003))) {
        Disconnect(peer);
        return;
    }
    if (peer.chokingUs && tick_ >= peer.unchokeAt) {
        // Set before GotUnchoke, because a request sent from within that call passes through
        // RequestSent, which counts one to a choking peer as a violation.
        peer.chokingUs = false;
        peer.download->GotUnchoke();
    } else if (!peer.chokingUs && options_.chokes && Chance(0.01)) {
        // A choking peer forgets what it was asked.
        peer.chokingUs = true;
        peer.pending.clear();
        peer.unchokeAt = tick_ + 1 + RandomBelow(20);
        peer.download->GotChoke();
    }
    // Repeats what the peer has already announced and leaves realCount_ alone, so a picker that
    // counted the bitfield twice would show up in CheckCounts.
    if (options_.bitfieldRepeats && Chance(0.01)) peer.download->GotBitfield(peer.pieces);
    if (!peer.seedPeer && peer.pieces.Missing() > 0 && Chance(0.02)) {
        // Starts at a random piece and walks on, wrapping at the end, to the first one the peer
        // lacks. The test for missing pieces above guarantees that the walk ends.
        uint32_t i = RandomBelow(options_.pieces);
        while (peer.pieces.Test(i)) i = (i + 1) % options_.pieces;
        peer.pieces.Set(i);
        ++realCount_[i];
        peer.download->GotHave(i);
    }
    if (Chance(0.005)) {
        peer.link->upload.interested = !peer.link->upload.interested;
        choker_->InterestChanged(*peer.link);
    }
}

void Swarm::Answer(SimPeer& peer)
{
    if (!peer.connected || peer.link->IsClosed()) return;
    peer.budget += peer.speed;
    // Blocks are collected first and delivered after, since RequestSent and CancelSent change
    // peer.pending and would invalidate the iterator if a delivery led to either.
    std::vector<RequestRecord> due;
    auto entry = peer.pending.begin();
    while (entry != peer.pending.end() && peer.budget >= 1) {
        if (entry->due <= tick_) {
            due.push_back(entry->record);
            entry = peer.pending.erase(entry);
            peer.budget -= 1;
        } else {
            ++entry;
        }
    }
    // An idle peer saves up no burst.
    peer.budget = std::min(peer.budget, std::max(1.0, peer.speed));
    for (const RequestRecord& record : due) {
        // Tested again before each block, as the one before may have closed the link or completed
        // the download. The blocks left over are dropped.
        if (!peer.connected || peer.link->IsClosed() || wrapper_->GetAmountLeft() == 0) return;
        Deliver(peer, record);
    }
}

// Hands one block to the download, spoiled if its turn has come, and updates the map of received
// blocks. Duplicates are counted in any case, but are violations only outside the endgame, where
// the same block may be asked of several peers.
void Swarm::Deliver(SimPeer& peer, const RequestRecord& record)
{
    const std::size_t block = std::size_t(record.piece) * blocksPerPiece_ + record.begin / options_.requestSize;
    // Read before GotPiece, which may take the request off the active list. A block no longer
    // asked for, such as one that crossed a cancel, is not marked as received.
    const bool wasActive = peer.download->GetActive().count(record) != 0;
    if (got_[block]) {
        ++result_.duplicateBlocks;
        if (options_.check && !wrapper_->IsEndgame())
            Violation("block " + std::to_string(record.piece) + "+" + std::to_string(record.begin) +
                      " received twice outside the endgame");
    }
    const char* source = payload_.data() + uint64_t(record.piece) * options_.pieceLength + record.begin;
    std::string data(source, record.length);
    // Spreads bad blocks evenly: at a rate of 0.25 and a phase of 0.6 the sum goes 0.85, then 1.1,
    // so the second block is bad and then every fourth. Only the copy is changed, and XOR with a
    // nonzero value is certain to alter the byte.
    badPhase_ += options_.badBlockRate;
    if (badPhase_ >= 1) {
        badPhase_ -= 1;
        data[RandomBelow(record.length)] ^= 0x5A;
    }
    const uint32_t failedBefore = wrapper_->GetFailCount(record.piece);
    peer.download->GotPiece(record.piece, record.begin, reinterpret_cast<const uint8_t*>(data.data()),
                            record.length);
    if (wasActive) got_[block] = true;
    if (wrapper_->GetFailCount(record.piece) > failedBefore) {
        ++result_.badPieces;
        // A failed piece has to be fetched again, so its flags are cleared, or the new blocks
        // would count as duplicates. This must follow the marking above, which may have set the
        // flag of the block that completed the piece.
        std::fill(got_.begin() + std::ptrdiff_t(std::size_t(record.piece) * blocksPerPiece_),
                  got_.begin() + std::ptrdiff_t(std::size_t(record.piece + 1) * blocksPerPiece_), false);
    }
}

// Runs when a request is queued and when one is sent directly, the moments at which the active
// list can grow. maxBacklog is recorded even with the checks off.
void Swarm::CheckBacklog(const SimPeer& peer)
{
    const uint32_t backlog = peer.download->GetBacklog();
    result_.maxBacklog = std::max(result_.maxBacklog, backlog);
    if (!options_.check) return;
    if (peer.download->GetActive().size() > backlog)
        Violation(std::to_string(peer.download->GetActive().size()) + " active requests over a backlog of " +
                  std::to_string(backlog));
    if (requester_->TotalActiveRequests() > options_.maxRequests)
        Violation(std::to_string(requester_->TotalActiveRequests()) + " active requests over maxRequests");
}

void Swarm::RequestQueued(SimPeer& peer, const RequestRecord&) { CheckBacklog(peer); }

void Swarm::RequestSent(SimPeer& peer, const RequestRecord& record, bool direct)
{
    ++result_.requests;
    // A direct request is counted as an endgame one and has its backlog checked here.
    if (direct) {
        ++result_.endgameRequests;
        CheckBacklog(peer);
    }
    if (options_.check && peer.chokingUs) Violation("request to a peer that chokes us");
    if (options_.check && !peer.pieces.Test(record.piece))
        Violation("request for piece " + std::to_string(record.piece) + ", which the peer lacks");
    // With answerDelay 4, a request sent at tick 100 falls due at 101 to 104, so never in the tick
    // it was sent. A delay of 0 counts as 1.
    peer.pending.push_back({tick_ + 1 + RandomBelow(std::max<uint32_t>(options_.answerDelay, 1)), record});
}

void Swarm::CancelSent(SimPeer& peer, const RequestRecord& record)
{
    ++result_.cancels;
    // A cancel reaches the peer a tick later; an answer already on its way
    // arrives anyway.
    const auto found = std::find_if(peer.pending.begin(), peer.pending.end(), [&](const SimPeer::Pending& p) {
        // At tick 100 an answer due at 101 or before still arrives; one due at 102 is dropped.
        return p.record == record && p.due > tick_ + 1;
    });
    if (found != peer.pending.end()) peer.pending.erase(found);
}

// A negative count from the picker is skipped. It stops at the first mismatch, so one tick adds at
// most one violation here.
void Swarm::CheckCounts()
{
    for (uint32_t i = 0; i < options_.pieces; ++i) {
        const int32_t count = picker_->GetHaveCount(i);
        if (count >= 0 && uint32_t(count) != realCount_[i]) {
            Violation("have count " + std::to_string(count) + " of piece " + std::to_string(i) + ", peers have " +
                      std::to_string(realCount_[i]));
            return;
        }
    }
}

// Reads the files back from disk as one stream, so the result equals the SHA-1 of the payload if
// they are right. Empty when a file cannot be opened.
std::string Swarm::HashFiles() const
{
    Hash::SHA1::Context context;
    Hash::SHA1::Init(context);
    std::vector<char> buffer(1 << 16);
    for (const MetaInfo::FileEntry& file : files_) {
        std::ifstream in(file.path, std::ios::binary);
        if (!in) return {};
        // The last read comes up short and fails the stream, but gcount still gives the bytes it
        // got, which are hashed before the loop ends.
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            Hash::SHA1::Update(context, buffer.data(), std::size_t(in.gcount()));
        }
    }
    uint8_t digest[20];
    Hash::SHA1::Final(context, digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

SwarmResult Swarm::Run()
{
    FakeClock clock;
    // Must come before Prepare, which already draws random numbers; otherwise equal seeds would
    // not give equal runs.
    SeedRandomForTesting(options_.seed);
    if (!Prepare()) return result_;
    const auto started = std::chrono::steady_clock::now();
    for (auto& peer : peers_) Connect(*peer);
    while (tick_ < options_.maxTicks && wrapper_->GetAmountLeft() != 0) {
        ++tick_;
        clock.AdvanceMilliseconds(options_.tickMilliseconds);
        // Each phase runs over all peers before the next begins, so requests are sent after this
        // tick's chokes and disconnects are known.
        for (auto& peer : peers_) Events(*peer);
        for (auto& peer : peers_)
            if (peer->connected) peer->link->Pump(options_.rateCap ? 1 : 0);
        for (auto& peer : peers_) Answer(*peer);
        // Set before Rechoke, so that the choker sees a download that finished in this tick.
        host_.complete = wrapper_->GetAmountLeft() == 0;
        if (tick_ % 20 == 0) choker_->Rechoke();
        if (options_.check) CheckCounts();
        if (options_.sampleEvery && tick_ % options_.sampleEvery == 0) {
            SwarmSample sample{tick_, 0, 0};
            uint32_t connected = 0;
            for (PeerDownload* d : requester_->Downloads()) {
                sample.largestBacklog = std::max(sample.largestBacklog, d->GetBacklog());
                // Holds the sum until the division below: 5, 3 and 4 active requests give 12, then
                // a mean of 4. With nobody connected it stays 0.
                sample.meanActive += double(d->GetActive().size());
                ++connected;
            }
            if (connected) sample.meanActive /= connected;
            result_.samples.push_back(sample);
        }
    }
    result_.downloadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result_.ticks = tick_;
    result_.complete = wrapper_->GetAmountLeft() == 0;
    // Users go before what they use: choker and requester before the links, the wrapper before the
    // storage it points to. The files are hashed only after the storage is gone.
    choker_.reset();
    requester_.reset();
    for (auto& peer : peers_) peer->link.reset();
    wrapper_.reset();
    storage_.reset();
    if (result_.complete) result_.sha1 = HashFiles();
    return result_;
}

}  // namespace

SwarmResult RunSwarm(const SwarmOptions& options) { return Swarm(options).Run(); }

}  // namespace Corvalde::Downloader::Testing
