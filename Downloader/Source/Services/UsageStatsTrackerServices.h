// The engine's usage-statistics services on the downloader's announce: the
// engine's reports go out through the same announce and lock as the
// downloader's own.
#pragma once

#include <cstdint>

#include "Engine/TrackerServices.h"

namespace Corvalde::Downloader {

class UsageStatsTrackerServices final : public Installer::TrackerServices {
public:
    void SendMessage(const char* text) override;
    void SendStatus(int32_t stage, int32_t status, int32_t error) override;
    void SetAppName(const char* code) override;
    void SetLocale(const char* locale) override;
    void SetVersion(const char* text) override;
};

}  // namespace Corvalde::Downloader
