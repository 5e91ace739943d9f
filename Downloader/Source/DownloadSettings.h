// The settings record of one download and the three tuning profiles.
//
// Every download carries one record; the session and the BitTorrent session
// copy it with its own assignment and hand single values to their parts.
// A profile overwrites the peer and request limits with its built-in values,
// which keys of the session's tuning map may override one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Corvalde::Downloader {

struct DownloadSettings {
    uint32_t preferredPort = 3724;  // 0 skips it
    uint32_t minPort = 6881;
    uint32_t maxPort = 6999;
    uint32_t bandwidthKiB = 0;  // upload cap, 0 = none
    uint32_t minUploads = 4;
    uint32_t maxUploads = 20;
    uint32_t maxAllowIn = 55;
    uint32_t maxRequests = 200;
    uint32_t requestSize = 16384;
    uint32_t maxMessageLength = 131072;
    uint32_t connectsPerTick = 1;
    // The connection manager's limit of connections with one peer id; every
    // writer of connectsPerTick writes it too, so that tests can raise one alone.
    uint32_t connectionsPerPeerId = 1;
    uint32_t wrapperParameter = 3;
    uint32_t rateWindow = 20;
    uint32_t uploadRateFudge = 5;
    uint32_t pickerParameter = 4;
    uint32_t requesterTimeout = 30;
    uint32_t requestBacklog = 5;
    uint32_t statsInterval = 1000;
    uint32_t connParameter1 = 300;  // piece time-out, seconds
    // Receive time-out: standard peers send keep-alives about every two
    // minutes, so a shorter silence is no sign of a dead connection.
    uint32_t connParameter2 = 180;
    uint32_t connParameter3 = 40;  // our keep-alive interval
    uint32_t directDownloadThreshold = 0;
    uint8_t testMode = 0;
    std::string serverUrl;
    uint8_t sendLocalAddress = 1;
    uint8_t listenFlag = 1;
    uint8_t checkHashes = 1;
    int32_t saveFolderMode = -1;
    uint8_t announceDelay = 0;  // also the tracker client's no-warning byte
    uint8_t reservedFlag = 1;
    uint8_t preallocate = 0;
    uint8_t dumpConnectionInfo = 0;
    std::string announceUrl;
    uint8_t trackerDisabled = 0;
    uint8_t refuseRegionPeers = 0;
    uint8_t refuseOtherPeers = 0;
    uint8_t refuseRangePeers = 0;
    uint8_t refuseOutsideRangePeers = 0;
    uint8_t peerCheckFlag = 0;
    uint8_t downloadDisabled = 0;
    uint8_t noPauseConditions = 0;
    uint8_t altStorageFlag = 0;
    uint8_t noDiskPause = 0;
    uint8_t metaDataFile = 1;
    uint8_t restartOnVerifyError = 0;
    std::string saveFolder;
    std::string savePathHint;
    std::string cookieName;
    std::string cookieValue;
    uint8_t streaming = 0;
    uint8_t pauseVariant = 0;
    uint8_t boostProfile1 = 0;
    uint8_t boostProfile2 = 0;
    uint32_t upnpMode = 10;
    uint8_t noAnnounceTimer = 0;
    uint8_t noLocalPeers = 0;
    uint8_t newThreshold = 1;
    uint8_t noHttpThrottle = 0;
    uint8_t uploadOnly = 0;
};

// Keys are a profile name in brackets followed by the key name,
// "[Downloader]maxUploads" say.
using TuningMap = std::map<std::string, std::string>;

// -1 for a null, empty or absent key; otherwise the value read as atoi does
// (0 for text that is not a number), saturated at the 32-bit limits.
int32_t ReadTuningValue(const TuningMap& map, const char* key);

void ApplyNormalProfile(DownloadSettings& settings, const TuningMap& map);
void ApplyFastProfile(DownloadSettings& settings, const TuningMap& map);
void ApplyBackgroundProfile(DownloadSettings& settings, const TuningMap& map);

// Whether the peer wire checks each connection's byte and time budget.
bool UsesPeerBudget(const DownloadSettings& settings);

// The record by field name, for tools and tests: every field in record
// order as decimal or plain text, and one field written from text. False
// for an unknown name or a value that does not fit the field.
void ForEachSetting(const DownloadSettings& settings,
                    const std::function<void(const char* name, const std::string& value)>& visit);
bool SetSettingByName(DownloadSettings& settings, const std::string& name, const std::string& value);

}  // namespace Corvalde::Downloader
