// The usage-statistics announce: installer and downloader reports sent to
// the maker's statistics tracker as a pair of tracker announces (started,
// carrying the report, then stopped) for a fixed tag.
//
// 1. Process-wide state under one recursive lock; every operation takes it,
//    so that a caller can hold it around a save, set, send and restore.
// 2. Every value of the report (application code, version, locale,
//    message) is percent-encoded; the report's own "," and "=" separators
//    stay literal, so a standard query decoder gives back the same text.
// 3. The endpoints come from a table of regions. An empty table sends
//    nothing and resolves nothing: reports then go nowhere, as for a locale
//    without an endpoint.
// 4. The requests are synchronous on the caller's thread, each ended by
//    its own 10-s idle time-out or its completion.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "URL/DownloadURL.h"

namespace Corvalde::Downloader::Tracker {

constexpr std::size_t kTextSize = 1024;
constexpr const char kStatsTag[] = "DOTRYASHMOORKEEPSAKE";

// Region code ("US", "EU", "KR", "CN", "TW") to announce URL.
using EndpointTable = std::map<std::string, std::string>;

// Replaces the endpoint table as a whole and clears the announce URL, so
// the next SetLocale chooses from the new table.
void SetEndpointTable(EndpointTable table);
EndpointTable GetEndpointTable();
// The built-in table.
EndpointTable DefaultEndpointTable();

// The application's 16-byte machine identity, for the peer id; before it
// is set (or when the peer id was made earlier) random characters serve.
void SetMachineIdentity(const uint8_t identity[16]);

void SetAnnounceURL(const char* url);
// Null when none is set.
const char* GetAnnounceURL();
void SetAppName(const char* text);
const char* GetAppName();
void SetVersion(const char* text);
const char* GetVersion();
// Chooses the locale's endpoint when no announce URL is set; returns the
// announce URL, or null when there is none.
const char* SetLocale(const char* locale);
const char* GetLocale();
// The region of a locale code (case ignored); null for none.
const char* RegionOfLocale(const char* locale);

// True when the two requests were made.
bool SendMessage(const char* message);
bool SendStatus(int32_t stage, int32_t status, int32_t error);

std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string URLEncode(const void* bytes, std::size_t count);
std::string URLEncode(const std::string& text);
// "&stats=app=...,ver=...,lang=..." with the values encoded.
std::string BuildStatsParameter();
const char* GetPeerId();
const char* GetKey();
std::string BuildAnnounceURL(const std::string& stats, bool started);
// Sends both requests; false (and nothing sent) without an announce URL.
bool Announce(const std::string& stats);

// The process-wide recursive lock.
std::recursive_mutex& GetLock();

// Makes the statistics report of the downloader use this announce.
void InstallUsageStatsAnnounce();

class TrackerHttpDataDownloadCallBack : public Corvalde::URL::DownloadCallback {
public:
    TrackerHttpDataDownloadCallBack() = default;
    ~TrackerHttpDataDownloadCallBack() override = default;

    bool WantsBody() override { return true; }
    uint32_t GetTimeout() override { return timeoutMs_; }
    bool IsSynchronous() override { return synchronous_; }
    bool OnData(const void* bytes, uint32_t length) override;
    void OnComplete(int32_t result) override;
    void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds; }

    // Waits for the completion of the request that DownloadURL started,
    // then makes the event ready for the next one.
    void WaitCompletion();
    const std::string& GetResponse() const { return response_; }
    int32_t GetResult() const { return result_; }

private:
    std::string response_;
    uint32_t timeoutMs_ = 10000;
    std::mutex mutex_;
    std::condition_variable completed_;
    bool signalled_ = false;
    int32_t result_ = -1;
    bool synchronous_ = true;
};

}  // namespace Corvalde::Downloader::Tracker
