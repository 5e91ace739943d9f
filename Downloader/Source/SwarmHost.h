// What the piece requester and the choker ask of their BitTorrent session.
// The session implements it; tests and the swarm simulator use a fake one.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

struct DownloadSettings;

class SwarmHost {
public:
    virtual ~SwarmHost() = default;

    // The session's copy of the settings of its profile.
    virtual const DownloadSettings& GetSettings() const = 0;
    // Every piece is stored and verified.
    virtual bool IsComplete() const = 0;
    // The tuning profile mode; 2 is the fast profile.
    virtual uint32_t GetProfile() const = 0;
    // 0 normal, 1 no uploads at all, 2 one random upload (the main loop's
    // low-rate states).
    virtual uint32_t GetLowRateState() const = 0;
    // One line of the session's peer log.
    virtual void PeerLog(const std::string& text) = 0;
    // The core's monotonic clock in seconds.
    virtual uint32_t NowSeconds() const = 0;
};

}  // namespace Corvalde::Downloader
