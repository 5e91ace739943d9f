// The HTTP piece source: choice, request and hand-over of pieces. The
// rules are in HttpPieceSource.h.
#include "HttpPieceSource.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "Corvalde/Sys/Time.h"
#include "DownloadProgressMeter.h"
#include "DownloadSettings.h"
#include "DownloaderRandom.h"
#include "DownloaderUtil.h"
#include "RateMeasure.h"
#include "StorageWrapper.h"
#include "TrackerClient.h"
#include "URL/DownloadURL.h"

namespace Corvalde::Downloader {
namespace {

constexpr auto kCallbackWait = std::chrono::seconds(10);
constexpr char kQueryAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";

// Lower-cased "host[:port]" of an http URL; empty for anything else.
std::string HostOf(const std::string& url)
{
    if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return {};
    std::string host = url.substr(7, url.find_first_of("/?#", 7) - 7);
    for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// Receives one piece for one request. It shares ownership of the state, so a late callback never
// touches a destroyed source, and it counts itself in activeCallbacks for the destructor and
// WaitForCallbacks. Once DownloadURL has accepted it, it owns itself and ends in OnComplete.
class PieceDownloadCallback final : public URL::DownloadCallback {
public:
    PieceDownloadCallback(std::shared_ptr<HttpPieceSource::State> state, uint32_t piece, uint32_t pieceLength)
        : state_(std::move(state)), piece_(piece), pieceLength_(pieceLength)
    {
        std::lock_guard lock(state_->idleMutex);
        ++state_->activeCallbacks;
    }
    ~PieceDownloadCallback() override
    {
        std::lock_guard lock(state_->idleMutex);
        --state_->activeCallbacks;
        state_->idle.notify_all();
    }

    bool WantsBody() override { return true; }
    URL::ByteRange GetByteRange() override { return range_; }
    URL::CookiePair GetCookie() override
    {
        if (cookieName_.empty()) return {nullptr, nullptr};
        return {cookieName_.c_str(), cookieValue_.c_str()};
    }
    bool IsCancelled() override { return state_->stopping.load(); }

    bool OnData(const void* bytes, uint32_t length) override
    {
        HttpPieceSource::State& s = *state_;
        if (s.stopping.load()) return false;
        // Counted before the piece check, so bytes of an abandoned piece still enter the rates,
        // though not the buffer or serverBytes.
        s.uncounted.fetch_add(length, std::memory_order_relaxed);
        if (length == 0) return true;
        std::lock_guard lock(s.lock);
        if (s.currentPiece != int32_t(piece_)) return false;
        s.buffer.append(static_cast<const char*>(bytes), length);
        s.serverBytes.fetch_add(length, std::memory_order_relaxed);
        received_ += length;
        // An answer longer than the piece is dropped whole. The piece stays current until
        // OnComplete finds the size wrong and releases it together with the server.
        if (s.buffer.size() > pieceLength_) {
            s.buffer.clear();
            return false;
        }
        return true;
    }

    void OnComplete(int32_t result) override
    {
        HttpPieceSource::State& s = *state_;
        {
            std::lock_guard lock(s.lock);
            if (result == URL::kUrlDone && s.currentPiece == int32_t(piece_) && s.buffer.size() == pieceLength_) {
                // currentPiece stays set here, which keeps Tick from choosing another piece until
                // FinishPiece has taken the buffer. The release store pairs with the acquire load
                // in Tick.
                s.pieceReceived.store(true, std::memory_order_release);
            } else {
                if (result == URL::kUrlForbidden) s.forbidden = true;
                if (s.currentPiece == int32_t(piece_)) {
                    s.buffer.clear();
                    s.currentPiece = -1;
                    s.ForgetServer();
                }
            }
        }
        // The lock's block must end first: this may drop the last reference to the state, and the
        // mutex lives in it.
        delete this;
    }

    void SetRange(int64_t first, int64_t last) { range_ = {first, last}; }
    virtual void SetCookie(const std::string& name, const std::string& value)
    {
        cookieName_ = name;
        cookieValue_ = value;
    }

private:
    std::shared_ptr<HttpPieceSource::State> state_;
    uint32_t piece_;
    uint32_t received_ = 0;
    uint32_t pieceLength_;
    std::string cookieName_;
    std::string cookieValue_;
    URL::ByteRange range_{-1, -1};
};

}  // namespace

HttpPieceSource::HttpPieceSource(PieceSourceHost& host, StorageWrapper& wrapper, RateMeasure& downloadMeasure,
                                 DownloadProgressMeter& progress, double ratePeriod, uint32_t pieceLength,
                                 uint64_t chunkLength, uint32_t pieceCount, uint32_t threshold,
                                 std::vector<ServerEntry> servers, RateMeasure* profileMeasure)
    : host_(host),
      wrapper_(wrapper),
      downloadMeasure_(downloadMeasure),
      progress_(progress),
      profileMeasure_(profileMeasure),
      ownMeasure_(std::make_unique<RateMeasure>(ratePeriod, 1.0)),
      state_(std::make_shared<State>()),
      pieceLength_(pieceLength),
      chunkLength_(chunkLength),
      pieceCount_(pieceCount)
{
    state_->threshold = threshold;
    // The hosts gathered here are those CookieAllowed looks up. URLs that HostOf cannot read are
    // left out, so an empty host never gets in from here.
    for (const std::string& url : ExpandServerUrls(host_.GetSettings().serverUrl))
        if (!HostOf(url).empty()) cookieHosts_.insert(HostOf(url));
    for (const ServerEntry& server : servers)
        if (!HostOf(server.url).empty()) cookieHosts_.insert(HostOf(server.url));
    SetServers(servers);
}

HttpPieceSource::~HttpPieceSource()
{
    // Must precede the wait: OnData and IsCancelled read it, so running transfers can end early
    // instead of using up the time. If the wait still runs out, the remaining callbacks hold their
    // own reference to the state.
    state_->stopping = true;
    std::unique_lock lock(state_->idleMutex);
    state_->idle.wait_for(lock, kCallbackWait, [&] { return state_->activeCallbacks == 0; });
}

bool HttpPieceSource::WaitForCallbacks(uint32_t timeoutMs)
{
    std::unique_lock lock(state_->idleMutex);
    return state_->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return state_->activeCallbacks == 0; });
}

// The port is part of the compared text, so the same name with another port counts as a different
// host.
bool HttpPieceSource::CookieAllowed(const std::string& url) const
{
    return cookieHosts_.count(HostOf(url)) != 0;
}

void HttpPieceSource::FoldReceivedBytes()
{
    // Reads and zeroes in one atomic step, so bytes that OnData adds meanwhile fall into this fold
    // or the next, and none are lost or counted twice.
    const uint64_t bytes = state_->uncounted.exchange(0, std::memory_order_relaxed);
    if (bytes == 0) return;
    downloadMeasure_.Update(bytes);
    progress_.Add(bytes);
    ownMeasure_->Update(bytes);
    if (profileMeasure_ != nullptr && host_.IsFastProfile()) profileMeasure_->Update(bytes);
}

uint32_t HttpPieceSource::GetRate()
{
    FoldReceivedBytes();
    // The cap comes before the cast because converting a double beyond the uint32_t range is
    // undefined.
    return uint32_t(std::min(ownMeasure_->GetRate(0), 4294967295.0));
}

void HttpPieceSource::Tick()
{
    FoldReceivedBytes();
    if (!enabled_ || state_->forbidden.load()) return;
    // Done before the check below, so that a delivered piece frees currentPiece and the next one
    // can be chosen in the same tick.
    if (state_->pieceReceived.load(std::memory_order_acquire)) FinishPiece();
    uint32_t threshold;
    {
        std::lock_guard lock(state_->lock);
        if (state_->currentPiece >= 0 || state_->servers.empty()) return;
        threshold = state_->threshold;
    }
    if (wrapper_.GetAmountLeft() < 1) return;
    // HTTP only steps in below the threshold: with 1000, a rate of 999 goes on to SelectPiece and
    // 1000 does not.
    if (host_.GetDownloadRate8s() >= threshold) return;
    SelectPiece();
}

// The cursor survives between calls, so each call goes on after the last piece returned. With the
// list {4, 7} and 4 already held, the first call returns 7; the next finds the end, resets the
// cursor and returns -1, even if 7 is still missing. The call after that starts a new round.
int32_t HttpPieceSource::NextListedPiece()
{
    const std::vector<uint32_t>& list = host_.GetPieceList();
    while (listCursor_ < list.size()) {
        const uint32_t piece = list[listCursor_++];
        if (piece < pieceCount_ && !wrapper_.HavePiece(piece) && wrapper_.IsHttpAllowed(piece)) return int32_t(piece);
    }
    listCursor_ = 0;
    return -1;
}

void HttpPieceSource::SelectPiece()
{
    const uint32_t now = Time::GetSeconds();
    // A factor of 3 means at least 60 seconds between selections. The time is stored before
    // anything is chosen, so an attempt that finds no piece or server waits as well.
    if (now - lastSelection_ < backoffFactor_ * 20) return;
    lastSelection_ = now;

    int32_t piece = -1;
    if (host_.IsWorkingOnStarted()) {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t each : host_.GetStartedPieces()) pairs.emplace_back(each, wrapper_.CountInactiveRequests(each));
        std::vector<uint32_t> order = MakeIndexList(uint32_t(pairs.size()));
        Shuffle(order);
        std::vector<std::pair<uint32_t, uint32_t>> shuffled;
        for (uint32_t i : order) shuffled.push_back(pairs[i]);
        // Most inactive requests first. The sort is stable, so pieces with equal counts keep their
        // shuffled order: of counts 2, 5 and 5, either 5 may lead.
        std::stable_sort(shuffled.begin(), shuffled.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [each, count] : shuffled) {
            if (host_.IsStopping()) break;
            if (each < pieceCount_ && !wrapper_.HavePiece(each) && wrapper_.IsHttpAllowed(each)) {
                piece = int32_t(each);
                break;
            }
        }
    } else {
        piece = NextListedPiece();
    }
    if (piece < 0) return;

    std::string url;
    {
        std::lock_guard lock(state_->lock);
        State& s = *state_;
        // The server is kept while it has sent less than kServerStickiness and holds this piece.
        // The index is checked against the list's size before it is used.
        const bool keep = s.currentServer >= 0 && std::size_t(s.currentServer) < s.servers.size() &&
                          s.serverBytes.load() < kServerStickiness &&
                          ServerHoldsPiece(s.servers[std::size_t(s.currentServer)], uint32_t(piece));
        if (!keep) {
            s.serverBytes = 0;
            s.ForgetServer();
            std::vector<uint32_t> order = MakeIndexList(uint32_t(s.servers.size()));
            Shuffle(order);
            for (uint32_t i : order)
                if (ServerHoldsPiece(s.servers[i], uint32_t(piece))) {
                    s.currentServer = int32_t(i);
                    s.currentServerUrl = s.servers[i].url;
                    break;
                }
        }
        // No server holding the piece ends the attempt; currentPiece goes back to -1 so that a
        // later Tick may select again.
        if (host_.IsStopping() || s.currentServer < 0) {
            s.currentPiece = -1;
            return;
        }
        url = s.currentServerUrl;
        // Set before the request starts, because OnData and OnComplete compare it with their own
        // piece and ignore the buffer on a mismatch.
        s.currentPiece = piece;
        s.currentPieceLength = wrapper_.GetPieceLength(uint32_t(piece));
        s.buffer.clear();
        s.buffer.reserve(s.currentPieceLength);
        s.serversUsed.insert(url);
    }
    // Called outside the block above, since StartPieceDownload takes state_->lock itself.
    StartPieceDownload(url);
}

void HttpPieceSource::StartPieceDownload(const std::string& serverUrl)
{
    uint32_t piece, length;
    {
        std::lock_guard lock(state_->lock);
        piece = uint32_t(state_->currentPiece);
        length = state_->currentPieceLength;
    }
    PieceLocation location = SplitPiece(serverUrl, piece, pieceLength_, length, chunkLength_);
    auto* callback = new PieceDownloadCallback(state_, piece, length);
    if (location.first >= 0) callback->SetRange(location.first, location.last);
    if (wrapper_.IsPieceActive(piece)) {
        std::string letters = kQueryAlphabet;
        // A Fisher-Yates shuffle: i runs from 35 down to 1 and swaps with an index in 0..i, so the
        // query is a permutation of the 36 characters.
        for (std::size_t i = letters.size() - 1; i > 0; --i)
            std::swap(letters[i], letters[RandomBelow(uint32_t(i + 1))]);
        location.url += "?" + letters;
    }
    const DownloadSettings& settings = host_.GetSettings();
    if (!settings.cookieName.empty() && !settings.cookieValue.empty() && CookieAllowed(serverUrl))
        callback->SetCookie(settings.cookieName, settings.cookieValue);
    host_.PeerLog("DownloadURL " + MaskAnnounceKey(location.url));
    // On false the callback is still owned here, so it is deleted and the piece and server are
    // released as OnComplete would do. On true it may already have deleted itself and must not be
    // touched again.
    if (!URL::DownloadURL(location.url.c_str(), callback)) {
        delete callback;
        std::lock_guard lock(state_->lock);
        state_->currentPiece = -1;
        state_->buffer.clear();
        state_->ForgetServer();
    }
}

void HttpPieceSource::FinishPiece()
{
    std::string buffer;
    uint32_t piece;
    {
        std::lock_guard lock(state_->lock);
        // The swap takes the data out, so the lock is not held while the wrapper processes the
        // piece. currentPiece stays set until the end.
        buffer.swap(state_->buffer);
        piece = uint32_t(state_->currentPiece);
    }
    // The source applies to the PieceCameIn call and is set back to kSourcePeer afterwards on both
    // paths; otherwise later pieces would run under the HTTP source.
    wrapper_.SetSource(kSourceHttp);
    const bool accepted = wrapper_.PieceCameIn(piece, 0, reinterpret_cast<const uint8_t*>(buffer.data()),
                                               uint32_t(buffer.size()), false);
    if (accepted) {
        host_.PieceComplete(piece);
        delivered_ += buffer.size();
        ++piecesDelivered_;
        host_.PeerLog("http piece: " + UIntToText(piece));
    } else {
        ++piecesRefused_;
        ForgetServer();
    }
    wrapper_.SetSource(kSourcePeer);
    std::lock_guard lock(state_->lock);
    state_->buffer.clear();
    // Cleared under the same lock as currentPiece. Left set, it would make the next Tick run
    // FinishPiece again with an empty buffer.
    state_->pieceReceived.store(false, std::memory_order_release);
    state_->currentPiece = -1;
}

}  // namespace Corvalde::Downloader
