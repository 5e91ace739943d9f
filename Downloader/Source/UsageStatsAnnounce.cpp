#include "UsageStatsAnnounce.h"

#include <atomic>
#include <mutex>

namespace Corvalde::Downloader {
namespace {

// Remembers the three texts, so that a save, set and restore works as with a real announce. Its
// mutex is recursive because a thread holding it through UsageStatsLock still calls the getters
// and setters, which lock it again.
class StandInAnnounce final : public UsageStatsAnnounce {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }
    std::string GetAppCode() override { return Guarded(appCode_); }
    std::string GetVersion() override { return Guarded(version_); }
    std::string GetLocale() override { return Guarded(locale_); }
    void SetAppCode(const std::string& appCode) override { Assign(appCode_, appCode); }
    void SetVersion(const std::string& version) override { Assign(version_, version); }
    void SetLocale(const std::string& locale) override { Assign(locale_, locale); }
    void ClearAnnounceUrl() override {}
    bool SendMessage(const std::string&) override { return false; }

private:
    // The copy is made before the lock is released.
    std::string Guarded(const std::string& text)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return text;
    }
    void Assign(std::string& field, const std::string& text)
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        field = text;
    }

    std::recursive_mutex mutex_;
    std::string appCode_, version_, locale_;
};

// Built on first use, so that static initialisers elsewhere may report.
UsageStatsAnnounce& StandIn()
{
    static StandInAnnounce* standIn = new StandInAnnounce;
    return *standIn;
}

std::atomic<UsageStatsAnnounce*> installed{nullptr};

}  // namespace

// The exchange is a single step, so two concurrent installers cannot both receive the same
// previous one. The result is never null and can be passed back to restore the earlier state.
UsageStatsAnnounce* SetUsageStatsAnnounce(UsageStatsAnnounce* announce)
{
    UsageStatsAnnounce* previous = installed.exchange(announce);
    return previous != nullptr ? previous : &StandIn();
}

UsageStatsAnnounce& GetUsageStatsAnnounce()
{
    UsageStatsAnnounce* announce = installed.load();
    return announce != nullptr ? *announce : StandIn();
}

}  // namespace Corvalde::Downloader
