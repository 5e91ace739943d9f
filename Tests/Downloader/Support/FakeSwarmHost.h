// A BitTorrent session as the requester and the choker see it: settings,
// completion, profile and low-rate state set by the test, the peer log
// kept in memory, and the core clock's seconds (a FakeClock moves them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/Time.h"
#include "DownloadSettings.h"
#include "SwarmHost.h"

namespace Corvalde::Downloader::Testing {

class FakeSwarmHost : public SwarmHost {
public:
    const DownloadSettings& GetSettings() const override { return settings; }
    bool IsComplete() const override { return complete; }
    uint32_t GetProfile() const override { return profile; }
    uint32_t GetLowRateState() const override { return lowRateState; }
    void PeerLog(const std::string& text) override { peerLog.push_back(text); }
    uint32_t NowSeconds() const override { return Time::GetSeconds(); }

    bool HasLog(const std::string& part) const
    {
        for (const std::string& line : peerLog)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    DownloadSettings settings;
    bool complete = false;
    uint32_t profile = 0;
    uint32_t lowRateState = 0;
    std::vector<std::string> peerLog;
};

}  // namespace Corvalde::Downloader::Testing
