/*
 * Logs announce calls and snapshots of sent messages behind one recursive mutex. Lock keeps that
 * mutex until Unlock, and the calls made in between on the same thread take it again, which is why
 * it must be recursive. The interface's getters log themselves and then read through the const
 * accessors, which a test can use without adding to the log.
 */
#include "RecordingUsageStats.h"

#include <utility>

namespace Corvalde::Downloader::Testing {

RecordingUsageStats::RecordingUsageStats(std::string appCode, std::string version, std::string locale)
    : appCode_(std::move(appCode)), version_(std::move(version)), locale_(std::move(locale))
{
    // The members are filled by now, so a caller that reaches the object through the global finds
    // it ready.
    SetUsageStatsAnnounce(this);
}

// Installs null and does not bring back an announce that was there before.
RecordingUsageStats::~RecordingUsageStats() { SetUsageStatsAnnounce(nullptr); }

void RecordingUsageStats::Record(std::string call)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    calls_.push_back(std::move(call));
}

void RecordingUsageStats::Lock()
{
    // The mutex comes first: lockDepth_ is a plain int and may change only under it.
    mutex_.lock();
    ++lockDepth_;
    Record("Lock");
}

void RecordingUsageStats::Unlock()
{
    // Logged before the release; otherwise another thread's call could land in the log ahead of
    // this entry.
    Record("Unlock");
    --lockDepth_;
    mutex_.unlock();
}

std::string RecordingUsageStats::GetAppCode()
{
    Record("GetAppCode");
    return AppCode();
}

std::string RecordingUsageStats::GetVersion()
{
    Record("GetVersion");
    return Version();
}

std::string RecordingUsageStats::GetLocale()
{
    Record("GetLocale");
    return Locale();
}

void RecordingUsageStats::SetAppCode(const std::string& appCode)
{
    // Held across both steps, so the order of the log matches the order in which the values
    // changed.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Record("SetAppCode(" + appCode + ")");
    appCode_ = appCode;
}

void RecordingUsageStats::SetVersion(const std::string& version)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Record("SetVersion(" + version + ")");
    version_ = version;
}

void RecordingUsageStats::SetLocale(const std::string& locale)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Record("SetLocale(" + locale + ")");
    locale_ = locale;
}

void RecordingUsageStats::ClearAnnounceUrl() { Record("ClearAnnounceUrl"); }

bool RecordingUsageStats::SendMessage(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Record("SendMessage(" + text + ")");
    // Copies the identity as it is now, so a later SetLocale does not alter earlier entries. As
    // the mutex is held here, a depth above 0 can only come from this same thread's Lock.
    sent_.push_back({text, appCode_, version_, locale_, lockDepth_ > 0});
    return true;
}

std::vector<std::string> RecordingUsageStats::Calls() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return calls_;
}

std::vector<RecordingUsageStats::Sent> RecordingUsageStats::Messages() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sent_;
}

int RecordingUsageStats::LockDepth() const
{
    // Another thread waits here until the holder unlocks, so only the holder can read a depth
    // above 0.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lockDepth_;
}

std::string RecordingUsageStats::AppCode() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return appCode_;
}

std::string RecordingUsageStats::Version() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return version_;
}

std::string RecordingUsageStats::Locale() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return locale_;
}

}  // namespace Corvalde::Downloader::Testing
