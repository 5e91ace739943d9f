// Everything the tracker client asks of its BitTorrent session and of the
// session's connection manager. The session implements it; tests and the
// fuzz target use a recording one. Calls come from the announce thread
// unless they say otherwise, so an implementation guards what it shares.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "MetaInfo.h"

namespace Corvalde::Downloader {

class HttpPieceSource;

// The byte counts of one announce.
struct AnnounceCounters {
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    uint64_t httpDownloaded = 0;
    int64_t left = 0;
};

// The fifteen counters that follow the format version in "&stats=", in
// their order on the wire (the last six are sent as the session holds
// them, which is 0 today).
struct AnnounceStatistics {
    std::array<int64_t, 15> values{};
};

class TrackerClientHost {
public:
    virtual ~TrackerClientHost() = default;

    // The session's status set.
    virtual void AddCondition(uint32_t code) = 0;
    virtual void RemoveCondition(uint32_t code) = 0;
    // The session's message callback.
    virtual void SendMessage(const std::string& text) = 0;
    virtual void PeerLog(const std::string& text) = 0;
    // Appends to the session's list of new peers; takes the peer-list lock.
    virtual void AppendNewPeers(const std::vector<PeerAddress>& peers) = 0;

    // Builds a new peer id and key.
    virtual void MakePeerId() = 0;
    virtual std::array<uint8_t, 20> GetPeerId() const = 0;
    virtual std::array<uint8_t, 8> GetKey() const = 0;
    virtual std::array<uint8_t, 20> GetInfoHash() const = 0;
    virtual uint16_t GetListeningPort() const = 0;
    virtual bool IsShrouded() const = 0;

    virtual AnnounceCounters GetAnnounceCounters() = 0;
    virtual AnnounceStatistics GetAnnounceStatistics() = 0;
    // The peak connection counts start again from the current counts.
    virtual void ResetPeakCounters() = 0;
    virtual void CountFailedAnnounce() = 0;

    virtual void SetExternalAddress(const std::string& address) = 0;
    virtual void SetDirectDownloadThreshold(uint32_t threshold) = 0;

    virtual bool IsCompletionAnnounced() const = 0;
    virtual void ClearCompletionAnnounced() = 0;
    virtual void ClearCompletionPending() = 0;

    // Transfers are wanted.
    virtual bool IsActive() const = 0;
    // The session's stop flag is set.
    virtual bool IsStopping() const = 0;
    // Ends the session's run.
    virtual void SetStopByte() = 0;

    // Session thread: the figures of the announce interval.
    virtual uint32_t GetInterestedConnectionCount() const = 0;
    virtual uint32_t GetConnectionCount() const = 0;
    virtual bool IsBackgroundProfile() const = 0;

    // None before the session has made its piece source.
    virtual HttpPieceSource* GetPieceSource() = 0;
};

}  // namespace Corvalde::Downloader
