/*
 * Passes the engine's usage reports and their application, locale and version settings straight to
 * the Tracker functions, keeping no state of its own.
 */
#include "UsageStatsTrackerServices.h"

#include "UsageStats.h"

namespace Corvalde::Downloader {

void UsageStatsTrackerServices::SendMessage(const char* text)
{
    // A null message is dropped here, so Tracker::SendMessage never receives one from this path.
    if (text != nullptr)
        Tracker::SendMessage(text);
}

void UsageStatsTrackerServices::SendStatus(int32_t stage, int32_t status, int32_t error)
{
    Tracker::SendStatus(stage, status, error);
}

void UsageStatsTrackerServices::SetAppName(const char* code)
{
    Tracker::SetAppName(code);
}

void UsageStatsTrackerServices::SetLocale(const char* locale)
{
    Tracker::SetLocale(locale);
}

void UsageStatsTrackerServices::SetVersion(const char* text)
{
    Tracker::SetVersion(text);
}

}  // namespace Corvalde::Downloader
