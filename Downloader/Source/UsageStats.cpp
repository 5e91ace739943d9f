// The usage-statistics announce. The rules are in UsageStats.h.
#include "UsageStats.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "DownloaderRandom.h"
#include "DownloaderUtil.h"
#include "UsageStatsAnnounce.h"

namespace Corvalde::Downloader::Tracker {
namespace {

struct LocaleRegion {
    const char* locale;
    const char* region;
};
// The region codes are the keys that SetLocale looks up in the endpoint table, so a new region
// needs an entry in both.
constexpr LocaleRegion kLocaleRegions[] = {
    {"enUS", "US"}, {"esMX", "US"}, {"deDE", "EU"}, {"enGB", "EU"}, {"esES", "EU"},
    {"frFR", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"}, {"zhCN", "CN"}, {"zhTW", "TW"},
};

struct State {
    std::recursive_mutex lock;
    EndpointTable endpoints = DefaultEndpointTable();
    // Kept apart from the text, so that an empty URL that was set differs from none at all.
    bool hasUrl = false;
    std::string announceUrl;
    char appName[kTextSize] = "";
    char version[kTextSize] = "";
    char locale[kTextSize] = "";
    // 20 characters and the terminator; an empty text means that none has been made yet.
    char peerId[21] = "";
    char key[9] = "";
    bool hasIdentity = false;
    uint8_t identity[16] = {};
};

// Built on first use and never destroyed: reports may come from static
// destructors of other parts.
State& Get()
{
    static State* state = new State;
    return *state;
}

// The buffer must hold kTextSize bytes. Longer text is cut to 1023 characters, and null becomes
// the empty text.
void Copy(char* buffer, const char* text)
{
    std::snprintf(buffer, kTextSize, "%s", text != nullptr ? text : "");
}

// Fills only what is still empty, so the peer id and key stay the same for the life of the process
// and both announces of a pair carry the same ones. The caller must hold the lock.
void MakeIdentity(State& s)
{
    if (s.peerId[0] == '\0') {
        if (s.hasIdentity) {
            // Ten bytes at two hex digits each make up the 20 characters.
            std::snprintf(s.peerId, sizeof s.peerId, "%s", HexText(s.identity, 10).c_str());
        } else {
            for (int i = 0; i < 20; ++i) s.peerId[i] = char(RandomBelow(222) + 33);
            s.peerId[20] = '\0';
        }
    }
    if (s.key[0] == '\0') {
        for (int i = 0; i < 8; ++i) s.key[i] = char(RandomBelow(9) + '0');
        s.key[8] = '\0';
    }
}

// Adapts the free functions of this namespace to the interface that the statistics report uses.
// Where a member has the same name as the free function, the Tracker:: prefix is needed: without
// it the call would find the member, convert the text back to std::string and recurse without end.
class TrackerUsageStatsAnnounce final : public UsageStatsAnnounce {
public:
    void Lock() override { GetLock().lock(); }
    void Unlock() override { GetLock().unlock(); }
    std::string GetAppCode() override { return Locked(GetAppName); }
    std::string GetVersion() override { return Locked(Tracker::GetVersion); }
    std::string GetLocale() override { return Locked(Tracker::GetLocale); }
    void SetAppCode(const std::string& appCode) override { SetAppName(appCode.c_str()); }
    void SetVersion(const std::string& version) override { Tracker::SetVersion(version.c_str()); }
    void SetLocale(const std::string& locale) override { Tracker::SetLocale(locale.c_str()); }
    void ClearAnnounceUrl() override { SetAnnounceURL(nullptr); }
    bool SendMessage(const std::string& text) override { return Tracker::SendMessage(text.c_str()); }

private:
    // The returned string is built while the lock is still held, so the text cannot change during
    // the copy.
    static std::string Locked(const char* (*get)())
    {
        std::lock_guard lock(GetLock());
        return get();
    }
};

}  // namespace

EndpointTable DefaultEndpointTable()
{
    return {
        {"US", "http://stats-us.corvalde.net:3724/announce"},
        {"EU", "http://stats-eu.corvalde.net:3724/announce"},
        {"KR", "http://stats-kr.corvalde.net:3724/announce"},
        {"CN", "http://stats-cn.corvalde.net:3724/announce"},
        {"TW", "http://stats-tw.corvalde.net:3724/announce"},
    };
}

// Lets a caller hold the lock over several calls. It has to be recursive, since the functions here
// take it again and also call one another while holding it.
std::recursive_mutex& GetLock()
{
    return Get().lock;
}

void SetEndpointTable(EndpointTable table)
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    s.endpoints = std::move(table);
    // This also forgets a URL given through SetAnnounceURL, not just one chosen from the old
    // table.
    s.hasUrl = false;
    s.announceUrl.clear();
}

EndpointTable GetEndpointTable()
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    return s.endpoints;
}

// The parameter is really a pointer, so the caller must supply all 16 bytes; they are copied.
void SetMachineIdentity(const uint8_t identity[16])
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    std::memcpy(s.identity, identity, sizeof s.identity);
    s.hasIdentity = true;
}

// Null removes the URL, which lets the next SetLocale choose an endpoint again.
void SetAnnounceURL(const char* url)
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    s.hasUrl = url != nullptr;
    s.announceUrl = url != nullptr ? url : "";
}

// The pointer refers to the stored string and may dangle once the URL changes; hold GetLock for as
// long as it is used.
const char* GetAnnounceURL()
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    return s.hasUrl ? s.announceUrl.c_str() : nullptr;
}

void SetAppName(const char* text)
{
    std::lock_guard lock(GetLock());
    Copy(Get().appName, text);
}

// Takes no lock. The pointer stays valid because the state is never destroyed, but the text behind
// it can change, so hold GetLock while reading it, as Locked does.
const char* GetAppName()
{
    return Get().appName;
}

void SetVersion(const char* text)
{
    std::lock_guard lock(GetLock());
    Copy(Get().version, text);
}

const char* GetVersion()
{
    return Get().version;
}

const char* RegionOfLocale(const char* locale)
{
    if (locale == nullptr) return nullptr;
    for (const LocaleRegion& entry : kLocaleRegions)
        if (strcasecmp(entry.locale, locale) == 0) return entry.region;
    return nullptr;
}

// Always stores the locale, but a URL already set wins. Without one, "frfr" resolves to EU and
// takes that endpoint; a following "koKR" still returns the EU address until
// SetAnnounceURL(nullptr) clears it.
const char* SetLocale(const char* locale)
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    Copy(s.locale, locale);
    if (s.hasUrl) return s.announceUrl.c_str();
    const char* region = RegionOfLocale(s.locale);
    if (region == nullptr) return nullptr;
    auto found = s.endpoints.find(region);
    // An empty endpoint counts as none, so hasUrl stays false and Announce sends nothing.
    if (found == s.endpoints.end() || found->second.empty()) return nullptr;
    s.hasUrl = true;
    s.announceUrl = found->second;
    return s.announceUrl.c_str();
}

const char* GetLocale()
{
    return Get().locale;
}

// The result is cut to 1023 characters by the buffer.
std::string FormatString(const char* format, ...)
{
    char buffer[kTextSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

std::string URLEncode(const void* bytes, std::size_t count)
{
    return UrlEscape(static_cast<const uint8_t*>(bytes), count);
}

std::string URLEncode(const std::string& text)
{
    return URLEncode(text.data(), text.size());
}

// Starts with "&" because it is appended to a query; SendMessage and SendStatus add further fields
// after a comma.
std::string BuildStatsParameter()
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    return "&stats=app=" + URLEncode(std::string(s.appName)) + ",ver=" + URLEncode(std::string(s.version)) +
           ",lang=" + URLEncode(std::string(s.locale));
}

const char* GetPeerId()
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    MakeIdentity(s);
    return s.peerId;
}

const char* GetKey()
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    MakeIdentity(s);
    return s.key;
}

// Appends its own "?", so the announce URL must not carry a query already. The first request
// reports one byte left and the second reports it downloaded, which looks to a tracker like a
// finished transfer; only the first carries the statistics.
std::string BuildAnnounceURL(const std::string& stats, bool started)
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    std::string url = s.announceUrl;
    // The size less one leaves out the terminator, so exactly the tag's 20 characters are sent,
    // the length of an info hash.
    url += "?info_hash=" + URLEncode(kStatsTag, sizeof kStatsTag - 1);
    url += "&peer_id=" + URLEncode(std::string(GetPeerId()));
    url += "&key=" + URLEncode(std::string(GetKey()));
    url += "&port=3724&uploaded=0";
    if (started)
        url += "&downloaded=0&left=1&event=started" + stats;
    else
        url += "&downloaded=1&left=0&event=stopped";
    return url;
}

// Sends the two requests one after the other through the same callback. The lock is held
// throughout, so other threads that need it wait until both have ended. True means that both were
// attempted, not that the tracker accepted them. An empty endpoint table blocks sending even when
// a URL was set directly.
bool Announce(const std::string& stats)
{
    State& s = Get();
    std::lock_guard lock(s.lock);
    if (!s.hasUrl || s.endpoints.empty()) return false;
    TrackerHttpDataDownloadCallBack callback;
    const std::string started = BuildAnnounceURL(stats, true);
    // WaitCompletion has no time-out of its own, so it is entered only if the call reported
    // success or a result has already been recorded.
    if (URL::DownloadURL(started.c_str(), &callback) || callback.GetResult() >= 0) callback.WaitCompletion();
    const std::string stopped = BuildAnnounceURL(stats, false);
    if (URL::DownloadURL(stopped.c_str(), &callback) || callback.GetResult() >= 0) callback.WaitCompletion();
    return true;
}

// The lock spans building and sending, so the report and the URL come from the same state. A null
// message is sent as an empty one.
bool SendMessage(const char* message)
{
    std::lock_guard lock(GetLock());
    return Announce(BuildStatsParameter() + ",msg=" + URLEncode(std::string(message != nullptr ? message : "")));
}

// An error of 0 is left out: stage 3 and status 1 give ",stg=3,sta=1", and error 5 adds ",err=5".
bool SendStatus(int32_t stage, int32_t status, int32_t error)
{
    std::lock_guard lock(GetLock());
    std::string stats = BuildStatsParameter() + FormatString(",stg=%d,sta=%d", stage, status);
    if (error != 0) stats += FormatString(",err=%d", error);
    return Announce(stats);
}

void InstallUsageStatsAnnounce()
{
    static TrackerUsageStatsAnnounce* announce = new TrackerUsageStatsAnnounce;
    SetUsageStatsAnnounce(announce);
}

// Appends each piece; the text is not emptied between requests, so a reused callback gathers the
// bodies of both.
bool TrackerHttpDataDownloadCallBack::OnData(const void* bytes, uint32_t length)
{
    response_.append(static_cast<const char*>(bytes), length);
    return true;
}

// The flag is set under the mutex and stays set, so a completion that comes before the wait is not
// lost.
void TrackerHttpDataDownloadCallBack::OnComplete(int32_t result)
{
    std::lock_guard lock(mutex_);
    result_ = result;
    signalled_ = true;
    completed_.notify_all();
}

// The predicate covers both an early completion and a spurious wake-up. Afterwards the flag and
// result are reset, so GetResult gives -1 again until the next completion.
void TrackerHttpDataDownloadCallBack::WaitCompletion()
{
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
    result_ = -1;
}

}  // namespace Corvalde::Downloader::Tracker
