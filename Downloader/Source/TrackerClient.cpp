// The tracker client: schedule, announce thread, announce URL and the
// handling of answers. The rules are in TrackerClient.h.
#include "TrackerClient.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Thread.h"
#include "Corvalde/Sys/Time.h"
#include "DownloaderRandom.h"
#include "DownloaderUtil.h"
#include "HttpPieceSource.h"

namespace Corvalde::Downloader {
namespace {

// All times here are in milliseconds. This is the floor UpdateInterval clamps to, so a session
// with no connections still waits a full minute between announces.
constexpr uint32_t kMinimumInterval = 60000;
constexpr uint32_t kCompleteCap = 300000;
// The next announce is put this far ahead as soon as one starts; it stands until UpdateInterval
// works out a due time from the session's figures.
constexpr uint32_t kAnnounceSpacing = 300000;
constexpr uint32_t kNoWarningDelay = 3000;
// A placeholder, because the local address is known only once the connection exists.
// BuildAnnounceURL adds it and the RewriteLocalAddress hook replaces it in the request text.
constexpr const char kLocalAddressKey[] = "&ip=TBD";
// HandleFailure compares this text and the next with the tracker's failure text as a whole, so any
// change in wording or punctuation stops the match.
constexpr const char kNotAuthorized[] = "Requested download is not authorized for use with this tracker.";
constexpr const char kKeyMismatch[] = "key did not match key supplied earlier";

// The 32-bit count wraps after about 49.7 days, so times are compared by their difference and
// never directly.
uint32_t Now()
{
    return Time::GetMilliseconds();
}

template <std::size_t N>
std::string Escape(const std::array<uint8_t, N>& bytes)
{
    return UrlEscape(bytes.data(), bytes.size());
}

}  // namespace

void RewriteLocalAddressText(char* request, uint32_t size, uint32_t localAddress)
{
    char* at = std::strstr(request, kLocalAddressKey);
    if (at == nullptr) return;
    const std::size_t keyLength = sizeof kLocalAddressKey - 1;
    const std::size_t length = std::strlen(request);
    char dotted[INET_ADDRSTRLEN] = "";
    if (localAddress != 0) {
        in_addr address{};
        // The address is expected in network byte order, as inet_ntop reads it.
        address.s_addr = localAddress;
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    }
    const std::string replacement = dotted[0] != '\0' ? std::string("&ip=") + dotted : std::string();
    // Without room for the address the key goes: a literal "TBD" is never sent.
    const std::string& use = length - keyLength + replacement.size() < size ? replacement : std::string();
    // The tail moves first, while its old place is still intact; memmove is needed because the
    // ranges overlap, and the + 1 carries the terminator along.
    std::memmove(at + use.size(), at + keyLength, length - std::size_t(at - request) - keyLength + 1);
    std::memcpy(at, use.data(), use.size());
}

void RewriteLocalAddress(NetConnHandle handle, char* request, uint32_t size)
{
    Net::Conn::AddressPair pair{};
    NetConnGetAddresses(handle, pair);
    RewriteLocalAddressText(request, size, NetConnAddressParts(pair.local, nullptr));
}

// The value runs to the next "&" or to the end of the URL: "&key=abc&port=6881" becomes
// "&key=********&port=6881". The mask has a fixed length, so it doesn't show how long the key was.
std::string MaskAnnounceKey(const std::string& url)
{
    std::string masked = url;
    for (const char* key : {"?key=", "&key="}) {
        std::size_t at = masked.find(key);
        if (at == std::string::npos) continue;
        at += std::strlen(key);
        const std::size_t end = masked.find('&', at);
        masked.replace(at, (end == std::string::npos ? masked.size() : end) - at, "********");
    }
    return masked;
}

std::vector<std::string> AnnounceUrlsOf(const DownloadSettings& settings, const MetaInfo& info)
{
    const std::string& text = !settings.announceUrl.empty() ? settings.announceUrl : info.announce;
    std::vector<std::string> urls;
    for (std::string& url : SplitText(text, '|'))
        if (!url.empty()) urls.push_back(std::move(url));
    return urls;
}

// The order matters. An announce thread clears the cancel signal and then checks closing_, so with
// closing_ set first it either sees the flag and makes no request, or has already cleared the
// signal and is woken by this Set.
TrackerClient::~TrackerClient()
{
    closing_ = true;
    cancel_.Set();
    std::unique_lock lock(idleMutex_);
    idle_.wait(lock, [&] { return runningAnnounces_.load() == 0; });
}

void TrackerClient::Init(TrackerClientHost& host, const DownloadSettings& settings)
{
    host_ = &host;
    settings_ = &settings;
    nextAnnounce_ = Now() + (settings.announceDelay != 0 ? kNoWarningDelay : 0);
    // Dated back by one interval, so that last plus interval gives the due time, as it does after
    // a real announce.
    lastAnnounce_ = nextAnnounce_ - interval_;
}

// Doesn't touch currentUrl_; the new list takes effect at the next PickTracker.
void TrackerClient::SetUrls(std::vector<std::string> urls)
{
    std::lock_guard lock(urlMutex_);
    urls_ = std::move(urls);
}

bool TrackerClient::PickTracker()
{
    std::lock_guard lock(urlMutex_);
    if (urls_.empty()) return false;
    // A random shuffle of the whole list, whose front entry becomes the current tracker. After a
    // failure the same tracker can come up again.
    for (std::size_t i = 1; i < urls_.size(); ++i) std::swap(urls_[i], urls_[RandomBelow(uint32_t(i + 1))]);
    currentUrl_ = urls_.front();
    return true;
}

std::string TrackerClient::GetCurrentUrl() const
{
    std::lock_guard lock(urlMutex_);
    return currentUrl_;
}

// In the foreground, 5 interested connections on an unfinished download give 5 * 30000 = 150000
// ms. A complete one with 12 connections gives 360000, capped to 300000. The product is 64-bit so
// that a large count can't wrap before the clamp.
void TrackerClient::UpdateInterval(bool background, bool transfersWanted, bool complete)
{
    if (!started_.load()) return;
    const uint32_t unit = background ? 60000 : 30000;
    const uint32_t maximum = background ? 1500000 : 600000;
    uint64_t interval;
    if (!transfersWanted) {
        interval = maximum;
    } else if (!complete) {
        interval = uint64_t(unit) * host_->GetInterestedConnectionCount();
    } else {
        interval = std::min<uint64_t>(uint64_t(unit) * host_->GetConnectionCount(), kCompleteCap);
    }
    interval = std::clamp<uint64_t>(interval, kMinimumInterval, maximum);
    interval_ = uint32_t(interval);
    nextAnnounce_ = lastAnnounce_ + interval_;
}

void TrackerClient::Poll()
{
    // The signed difference stays right when the millisecond count wraps between now and the due
    // time.
    if (int32_t(Now() - nextAnnounce_) < 0) return;
    // started_ goes back to false when a start announce fails or the key has to be rebuilt, so the
    // next due poll sends the started event again.
    if (!started_.exchange(true))
        StartAnnounce(kEventStarted);
    else
        StartAnnounce(kEventNone);
}

void TrackerClient::StartAnnounce(uint32_t event)
{
    if (runningAnnounces_.load() != 0) {
        cancel_.Set();
        host_->SendMessage("Canceling existing connection attempt");
        std::unique_lock lock(idleMutex_);
        idle_.wait(lock, [&] { return runningAnnounces_.load() == 0; });
    }
    // Counted before the thread exists, so that a WaitIdle right after this call can't miss it. If
    // creation fails, AnnounceEnded takes the count back.
    ++runningAnnounces_;
    lastAnnounce_ = Now();
    nextAnnounce_ = lastAnnounce_ + kAnnounceSpacing;
    auto* parameter = new ThreadParameter{event, this};
    if (!Thread::CreateDetached(AnnounceConnectThread, parameter)) {
        delete parameter;
        AnnounceEnded();
    }
}

void TrackerClient::ForceAnnounce()
{
    nextAnnounce_ = Now();
    // Keeps last plus interval equal to now, so an UpdateInterval that arrives at the same
    // interval leaves the announce due.
    lastAnnounce_ = nextAnnounce_ - interval_;
}

bool TrackerClient::WaitIdle(uint32_t timeoutMs)
{
    std::unique_lock lock(idleMutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return runningAnnounces_.load() == 0; });
}

// Gives a running announce a short time to finish, longer for a completion report, then cancels
// it. The stopped event goes out only after that, with 2.5 seconds of its own. A client that isn't
// started sends nothing.
void TrackerClient::Stop()
{
    if (!started_.load()) return;
    if (runningAnnounces_.load() != 0) {
        const bool completing = currentEvent_.load() == kEventCompleted;
        if (!WaitIdle(completing ? 2500 : 500)) {
            cancel_.Set();
            WaitIdle(UINT32_MAX);
        }
    }
    StartAnnounce(kEventStopped);
    if (!WaitIdle(2500)) {
        cancel_.Set();
        WaitIdle(UINT32_MAX);
    }
}

void TrackerClient::AnnounceEnded()
{
    // Decrement and notify both happen under the mutex: a waiter can't miss the wake-up, and the
    // destructor can't return while the condition variable is still in use here.
    std::lock_guard lock(idleMutex_);
    --runningAnnounces_;
    idle_.notify_all();
}

void TrackerClient::AddCondition(uint32_t code)
{
    host_->AddCondition(code);
}

uint32_t TrackerClient::AnnounceConnectThread(void* parameter)
{
    // The thread owns the parameter block and frees it before the run starts.
    const ThreadParameter copy = *static_cast<ThreadParameter*>(parameter);
    delete static_cast<ThreadParameter*>(parameter);
    copy.client->RunAnnounce(copy.event);
    return 0;
}

void TrackerClient::RunAnnounce(uint32_t event)
{
    if (settings_->trackerDisabled != 0) {
        AnnounceEnded();
        return;
    }
    if (runningAnnounces_.load() > 1) {
        cancel_.Set();
        std::unique_lock lock(idleMutex_);
        idle_.wait_for(lock, std::chrono::milliseconds(100), [&] { return runningAnnounces_.load() <= 1; });
    }
    {
        // The run lock is released before AnnounceEnded, because the client may be destroyed as
        // soon as the count reaches zero.
        std::lock_guard run(runLock_);
        cancel_.Clear();
        if (!closing_.load()) AnnounceOnce(event);
    }
    AnnounceEnded();
}

void TrackerClient::AnnounceOnce(uint32_t event)
{
    currentEvent_ = event;
    const std::string current = GetCurrentUrl();
    host_->SendMessage("Connecting to: " + current + " with " + UIntToText(event));

    const std::string url = BuildAnnounceURL(event);
    const uint32_t start = Now();
    HttpGetSyncResult result;
    const bool answered = HttpGetSync(url.c_str(), result, &cancel_, RewriteLocalAddress, deadlineMs_);
    const uint32_t total = Now() - start;
    lastAnswered_ = answered;
    lastStatus_ = result.status;
    if (answered) {
        const uint64_t c = result.connectMs;
        // Of 180 ms in total with 50 to connect, 130 count as response time. The check stops the
        // unsigned subtraction from wrapping.
        const uint64_t r = total >= result.connectMs ? total - result.connectMs : 0;
        ++connectCount_;
        connectSum_ += c;
        connectSquares_ += c * c;
        responseSum_ += r;
        responseSquares_ += r * r;
        host_->SendMessage("Connected in " + UInt64ToText(c) + "+" + UInt64ToText(r) + " ms");
        HandleResponse(event, result.response, result.status);
        if (result.status != 200)
            host_->SendMessage("Received an error code from tracker: " + UIntToText(result.status));
    } else {
        host_->SendMessage("Failed to connect to tracker.");
        host_->CountFailedAnnounce();
        // A failed stop announce leaves tracker and conditions alone, since the session is ending.
        if (event != kEventStopped) {
            reachedTracker_ = false;
            AddCondition(kConditionNoTracker);
            host_->PeerLog("couldn't connect to tracker: " + MaskAnnounceKey(url));
            if (!PickTracker()) host_->PeerLog("couldn't find any working tracker from list");
            host_->PeerLog("New tracker:" + GetCurrentUrl());
            // While this is false UpdateInterval returns early, so the retry time already set
            // stays as it is.
            if (event == kEventStarted) started_ = false;
        }
    }
    currentEvent_ = 0;
}

// Has a side effect: the peak counters restart once the statistics are read, so each URL built
// reports the peaks since the one before.
std::string TrackerClient::BuildAnnounceURL(uint32_t event)
{
    std::string url = GetCurrentUrl();
    url += "?info_hash=" + Escape(host_->GetInfoHash());
    url += "&peer_id=" + Escape(host_->GetPeerId());
    url += "&key=" + Escape(host_->GetKey());
    url += "&port=" + UIntToText(host_->GetListeningPort());
    url += "&connectstats=" + UIntToText(connectCount_) + "," + UInt64ToText(connectSum_) + "," +
           UInt64ToText(connectSquares_) + "," + UInt64ToText(responseSum_) + "," + UInt64ToText(responseSquares_);
    if (settings_->sendLocalAddress != 0) url += kLocalAddressKey;
    if (host_->IsShrouded()) url += "&shroud=1";
    const AnnounceCounters counters = host_->GetAnnounceCounters();
    url += "&uploaded=" + Int64ToText(counters.uploaded);
    url += "&downloaded=" + Int64ToText(counters.downloaded);
    url += "&httpdownloaded=" + UInt64ToText(counters.httpDownloaded);
    url += "&left=" + Int64ToText(counters.left);
    url += "&stats=3";
    for (int64_t value : host_->GetAnnounceStatistics().values) url += "," + Int64ToText(value);
    url += "&compact=1";
    static const char* const kEvents[] = {"", "&event=started", "&event=completed", "&event=stopped"};
    if (event < 4) url += kEvents[event];
    host_->ResetPeakCounters();
    return url;
}

void TrackerClient::HandleResponse(uint32_t event, const std::string& text, uint32_t status)
{
    // Runs before the status check, so an answer with an error status also settles a completion
    // announce.
    if (event == kEventCompleted && host_->IsCompletionAnnounced()) host_->ClearCompletionPending();
    host_->ClearCompletionAnnounced();
    if (cancel_.IsSet() || event == kEventCompleted || event == kEventStopped) return;
    if (status != 200) {
        if (status == 400) {
            AddCondition(kConditionBadRequest);
        } else if (status == 404 || status == 410) {
            AddCondition(status == 404 ? kConditionNotAuthorized : kConditionGone);
            if (settings_->announceDelay != 0) host_->SetStopByte();
        }
        return;
    }
    ParseResponse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), response_);
    HttpPieceSource* source = host_->GetPieceSource();
    // Servers and threshold from the tracker apply only where the settings leave them unset.
    if (source != nullptr && !response_.servers.empty() && settings_->serverUrl.empty())
        source->SetServers(response_.servers);
    if (source != nullptr && response_.threshold > 0 && settings_->directDownloadThreshold == 0)
        host_->SetDirectDownloadThreshold(source->SetThreshold(uint32_t(response_.threshold)));
    // Comes before HandleFailure, so the address is taken from a failure answer too.
    if (!response_.ip.empty()) host_->SetExternalAddress(response_.ip);
    if (HandleFailure(text)) return;
    if (!host_->IsActive()) return;
    if (!reachedTracker_.exchange(true)) host_->RemoveCondition(kConditionNoTracker);
    if (host_->IsStopping()) return;
    if (!response_.peers.empty()) host_->AppendNewPeers(response_.peers);
}

// Returns true when the answer must not be used further. A failure text takes precedence; the code
// is looked at only when the text is empty.
bool TrackerClient::HandleFailure(const std::string& text)
{
    if (response_.badData) {
        if (!host_->IsStopping()) {
            AddCondition(kConditionBadTrackerData);
            host_->PeerLog("bad data from tracker: " + text);
        }
        return true;
    }
    if (response_.failure) {
        host_->PeerLog("Failure msg from tracker: " + response_.failureText);
        bool rebuildKey = false;
        if (!response_.failureText.empty()) {
            if (response_.failureText == kNotAuthorized)
                AddCondition(kConditionNotAuthorized);
            else if (response_.failureText == kKeyMismatch)
                rebuildKey = true;
        } else {
            switch (response_.failureCode) {
            case 100: AddCondition(kConditionNotAuthorized); break;
            case 101: AddCondition(kConditionGone); break;
            case 102: rebuildKey = true; break;
            case 104: AddCondition(kConditionBadRequest); break;
            case 201: AddCondition(kConditionTrackerRefused); break;
            default: break;
            }
        }
        if (rebuildKey) {
            // The new id and key are announced as a fresh start at the next due poll.
            started_ = false;
            host_->MakePeerId();
        }
        return true;
    }
    if (response_.warning) host_->PeerLog("Warning from tracker: " + response_.warningText);
    return false;
}

}  // namespace Corvalde::Downloader
