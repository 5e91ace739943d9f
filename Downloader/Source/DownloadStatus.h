// The status record a BitTorrent session keeps current for its owner, the
// set of status codes it reports, and the stall test of the main loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeerConnection.h"

namespace Corvalde::Downloader {

// The status codes of a session: a vector without duplicates, kept in the
// order the codes were raised (the first two are reported on their own).
class ConditionList {
public:
    void Add(uint32_t code);
    void Remove(uint32_t code);
    bool Contains(uint32_t code) const;
    bool Empty() const { return codes_.empty(); }
    const std::vector<uint32_t>& Codes() const { return codes_; }
    uint32_t First() const { return codes_.empty() ? 0 : codes_[0]; }
    uint32_t Second() const { return codes_.size() < 2 ? 0 : codes_[1]; }
    // 1 for an empty set, 3 when it holds 8, 12, 13 or 17, else 2.
    uint32_t Severity() const;

private:
    std::vector<uint32_t> codes_;
};

struct DownloadStatus {
    float percent = 0.0f;
    uint8_t done = 0;
    // 1 set-up, 2 checking, 3 running, 4 complete, 5 failed, 6 re-checking.
    uint32_t state = 0;
    uint8_t secondFlag = 1;
    uint32_t eta = 0;
    uint32_t stallTime = 0;
    uint8_t fastEnough = 0;
    uint32_t startTime = 0;
    uint32_t finishTime = 0;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    uint64_t stallDownloaded = 0;
    uint64_t totalLength = 0;
    uint64_t amountLeft = 0;
    uint64_t shownAmountLeft = 0;
    uint32_t downloadRate = 0;
    uint32_t uploadRate = 0;
    uint32_t peakUploadRate = 0;
    uint32_t peakDownloadRate = 0;
    std::string peerIdText;
    std::string folderText;
    std::string displayName;
    std::string dataPath;
    std::string infoHashText;
    uint32_t listenPort = 0;
    std::string localAddress;
    std::string externalAddress;
    uint32_t outgoing = 0;
    uint32_t incoming = 0;
    uint32_t peakOutgoing = 0;
    uint32_t peakIncoming = 0;
    uint32_t incomingRemote = 0;
    uint32_t outgoingRemote = 0;
    uint32_t incomingLocal = 0;
    uint32_t outgoingLocal = 0;
    uint32_t peakIncomingRemote = 0;
    uint32_t peakOutgoingRemote = 0;
    uint32_t peakIncomingLocal = 0;
    uint32_t peakOutgoingLocal = 0;
    uint32_t seenPeers = 0;
    uint32_t netStat1 = 0;
    uint32_t downloadLimit = 0;
    uint32_t uploadLimit = 0;
    uint32_t netStat4 = 0;
    uint32_t netStat5 = 0;
    uint32_t netStat6 = 0;
    uint32_t netStat7 = 0;
    uint32_t netStat8 = 0;
    uint32_t netStat9 = 0;
    uint32_t failedAnnounces = 0;
    uint32_t netStat10 = 0;
    uint32_t netStat12 = 0;
    uint32_t netStat11 = 0;
    const char* netStatText = nullptr;
    uint32_t netStat0 = 0;
    std::vector<PeerInfo> peers;
    uint32_t queuedPeers = 0;
    // Sent by the tracker client; nothing increments them.
    uint32_t counters[6] = {};
    uint32_t pieceCount = 0;
    // A piece index when it became had, its complement when it was lost.
    std::vector<uint32_t> changedPieces;
    uint32_t firstCode = 0;
    uint32_t secondCode = 0;
    uint32_t severity = 1;
    uint32_t profile = 0;
    uint32_t checkPercent = 0;
    uint64_t peerDownloaded = 0;
    uint64_t localDownloaded = 0;
    uint64_t fastUploaded = 0;
    uint64_t fastDownloaded = 0;
};

// True once the downloaded total has not moved for more than 359 seconds of
// an unfinished download; a moved total restarts the wait.
bool IsDownloadStalled(DownloadStatus& status);
// The same at the given core seconds, for callers that read the clock once.
bool IsDownloadStalled(DownloadStatus& status, uint32_t now);

}  // namespace Corvalde::Downloader
