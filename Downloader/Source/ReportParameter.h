// The statistics record of one download run, and its report.
//
// The BitTorrent session and its parts fill the record while the run goes
// on; after the run the session sends it once, as comma-separated key and
// value pairs, through the usage-statistics announce. The report borrows
// the announce's application code, version and locale for its one message
// and puts them back, all under the announce's lock.
#pragma once

#include <cstdint>
#include <string>

namespace Corvalde::Downloader {

class UsageStatsAnnounce;

class CReportParameter {
public:
    CReportParameter() { Reset(); }
    virtual ~CReportParameter() = default;

    // The per-run fields take their start values; the texts, infoSet and
    // background stay.
    void Reset();
    void SetReportInfo(const std::string& appCode, const std::string& version, const std::string& locale);
    // Both extremes are tested for every sample.
    void AddSpeedSample(uint32_t sample);

    // The report text as the announce sends it.
    std::string BuildMessage() const;
    // Nothing (false) when the report texts were never given or the run
    // never started; otherwise the message goes to the announce (true).
    bool Send(UsageStatsAnnounce& announce) const;
    bool Send() const;

    static constexpr uint32_t kNoSpeedSample = 0x7FFFFFFF;
    static constexpr std::size_t kDeviceReportBytes = 20;

    uint8_t infoSet = 0;
    std::string appCode, version, locale;
    uint8_t background = 0;
    uint8_t localService = 0;
    int32_t maxLocalPeers = 0;
    int32_t behindNat = -1;
    int32_t upnpState = -1;
    std::string device;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    uint64_t downloadedP2P = 0;
    uint64_t uploadedFast = 0;
    uint64_t downloadedFast = 0;
    uint64_t downloadedLocal = 0;
    uint64_t uploadedLocal = 0;
    uint32_t brokenPieces = 0;
    uint32_t httpBadPieces = 0;
    uint32_t peerBadPieces = 0;
    uint32_t streamingBadPieces = 0;
    uint32_t rechecks = 0;
    uint32_t minSpeed = kNoSpeedSample;
    uint32_t maxSpeed = 0;
    uint64_t totalLength = 0;
    uint64_t leftAtStart = 0;
    uint64_t bytesLeft = 0;
    std::string infoHashText;
    uint32_t startTime = 0;
    uint32_t completeTime = 0;
    uint32_t endTime = 0;
};

// The first maxBytes bytes of text, shortened so that no UTF-8 character
// is cut.
std::string CutOnCharacterBoundary(const std::string& text, std::size_t maxBytes);

}  // namespace Corvalde::Downloader
