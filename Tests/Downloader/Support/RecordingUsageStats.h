// A usage-statistics announce that records every call, in order, and keeps
// the texts it is given. Installs itself while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "UsageStatsAnnounce.h"

namespace Corvalde::Downloader::Testing {

class RecordingUsageStats final : public UsageStatsAnnounce {
public:
    // What one SendMessage saw.
    struct Sent {
        std::string message, appCode, version, locale;
        bool locked;  // the lock was held at the time
    };

    RecordingUsageStats(std::string appCode = "", std::string version = "", std::string locale = "");
    ~RecordingUsageStats() override;

    void Lock() override;
    void Unlock() override;
    std::string GetAppCode() override;
    std::string GetVersion() override;
    std::string GetLocale() override;
    void SetAppCode(const std::string& appCode) override;
    void SetVersion(const std::string& version) override;
    void SetLocale(const std::string& locale) override;
    void ClearAnnounceUrl() override;
    bool SendMessage(const std::string& text) override;

    // Calls as "Name" or "Name(argument)".
    std::vector<std::string> Calls() const;
    std::vector<Sent> Messages() const;
    int LockDepth() const;
    std::string AppCode() const;
    std::string Version() const;
    std::string Locale() const;

private:
    void Record(std::string call);

    mutable std::recursive_mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Sent> sent_;
    std::string appCode_, version_, locale_;
    int lockDepth_ = 0;
};

}  // namespace Corvalde::Downloader::Testing
