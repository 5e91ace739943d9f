// What the statistics report needs of the usage-statistics announce, and
// the slot in which the announce's implementation is installed. Until one
// is installed (and again after null is installed) a stand-in keeps the
// texts it is given and sends nothing.
#pragma once

#include <string>

namespace Corvalde::Downloader {

class UsageStatsAnnounce {
public:
    virtual ~UsageStatsAnnounce() = default;

    // The announce's process-wide recursive lock.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    virtual std::string GetAppCode() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::string GetLocale() = 0;
    virtual void SetAppCode(const std::string& appCode) = 0;
    virtual void SetVersion(const std::string& version) = 0;
    // Also chooses the announce endpoint of the locale.
    virtual void SetLocale(const std::string& locale) = 0;
    virtual void ClearAnnounceUrl() = 0;
    // Sends text as the message of one statistics announce; false when it
    // was not sent.
    virtual bool SendMessage(const std::string& text) = 0;
};

// Returns the implementation installed before (the stand-in when none).
UsageStatsAnnounce* SetUsageStatsAnnounce(UsageStatsAnnounce* announce);
UsageStatsAnnounce& GetUsageStatsAnnounce();

// Holds the announce's lock for a scope.
class UsageStatsLock {
public:
    explicit UsageStatsLock(UsageStatsAnnounce& announce) : announce_(announce) { announce_.Lock(); }
    ~UsageStatsLock() { announce_.Unlock(); }
    UsageStatsLock(const UsageStatsLock&) = delete;
    UsageStatsLock& operator=(const UsageStatsLock&) = delete;

private:
    UsageStatsAnnounce& announce_;
};

}  // namespace Corvalde::Downloader
