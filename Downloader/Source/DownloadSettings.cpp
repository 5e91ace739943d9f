/*
 * Fills the limits of a settings record from one of three profiles and gives tools access to its
 * fields by name. Each profile function writes its built-in limits through WriteLimits and then
 * lets ApplyMapValues replace them, so the tuning map has the last word. By-name access rests on
 * kFields, a table of names and member pointers that ForEachSetting reads through and
 * SetSettingByName writes through.
 */
#include "DownloadSettings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

namespace Corvalde::Downloader {
namespace {

using S = DownloadSettings;
using Member = std::variant<uint32_t S::*, int32_t S::*, uint8_t S::*, std::string S::*>;

struct Field {
    const char* name;
    Member member;
};

// Text and member come from one token, so renaming a field renames it for tools too. A field
// missing from the table is invisible to both by-name functions.
#define SETTING(name) {#name, &S::name}
// Record order: the tool prints in this order.
const Field kFields[] = {
    SETTING(preferredPort), SETTING(minPort), SETTING(maxPort), SETTING(bandwidthKiB),
    SETTING(minUploads), SETTING(maxUploads), SETTING(maxAllowIn), SETTING(maxRequests),
    SETTING(requestSize), SETTING(maxMessageLength), SETTING(connectsPerTick),
    SETTING(connectionsPerPeerId), SETTING(wrapperParameter), SETTING(rateWindow),
    SETTING(uploadRateFudge), SETTING(pickerParameter), SETTING(requesterTimeout),
    SETTING(requestBacklog), SETTING(statsInterval), SETTING(connParameter1), SETTING(connParameter2),
    SETTING(connParameter3), SETTING(directDownloadThreshold), SETTING(testMode), SETTING(serverUrl),
    SETTING(sendLocalAddress), SETTING(listenFlag), SETTING(checkHashes), SETTING(saveFolderMode),
    SETTING(announceDelay), SETTING(reservedFlag), SETTING(preallocate), SETTING(dumpConnectionInfo),
    SETTING(announceUrl), SETTING(trackerDisabled), SETTING(refuseRegionPeers), SETTING(refuseOtherPeers),
    SETTING(refuseRangePeers), SETTING(refuseOutsideRangePeers), SETTING(peerCheckFlag),
    SETTING(downloadDisabled), SETTING(noPauseConditions), SETTING(altStorageFlag), SETTING(noDiskPause),
    SETTING(metaDataFile), SETTING(restartOnVerifyError), SETTING(saveFolder), SETTING(savePathHint),
    SETTING(cookieName), SETTING(cookieValue), SETTING(streaming), SETTING(pauseVariant),
    SETTING(boostProfile1), SETTING(boostProfile2), SETTING(upnpMode), SETTING(noAnnounceTimer),
    SETTING(noLocalPeers), SETTING(newThreshold), SETTING(noHttpThrottle), SETTING(uploadOnly),
};
#undef SETTING

// Whole decimal text within [low, high]; nothing else.
bool ParseWhole(const std::string& text, long long low, long long high, long long& out)
{
    if (text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject
    // good text.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // Trailing text as in "12x" fails here, and so does text without digits, where end stays at
    // the start. The caller's variable is written only on success.
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

// The profiles fill this by position, and maxRequests comes before maxAllowIn, the reverse of
// DownloadSettings. In {4, 20, 200, 55, 5} the 200 is maxRequests and the 55 is maxAllowIn.
struct Limits {
    uint32_t minUploads, maxUploads, maxRequests, maxAllowIn, requestBacklog;
};

// Step 1 is the caller's (the built-in values); this is step 2: map values
// replace them in this order, then newThreshold.
void ApplyMapValues(DownloadSettings& settings, const TuningMap& map, const std::string& profile)
{
    struct Key {
        const char* name;
        uint32_t S::*field;
    };
    static const Key kKeys[] = {{"minUploads", &S::minUploads}, {"maxUploads", &S::maxUploads},
                                {"maxRequests", &S::maxRequests}, {"maxAllowIn", &S::maxAllowIn},
                                {"requestBacklog", &S::requestBacklog}};
    for (const Key& key : kKeys) {
        int32_t value = ReadTuningValue(map, (profile + key.name).c_str());
        // -1 stands for an absent key, so a stored "-1" keeps the built-in value as well. Text
        // that is not a number reads as 0 and does replace it.
        if (value != -1) settings.*key.field = static_cast<uint32_t>(value);
    }
    int32_t value = ReadTuningValue(map, (profile + "newThreshold").c_str());
    // Reduced to a flag: "7" stores 1 and "0" stores 0. The profiles have no built-in value for
    // this field, so without the key it keeps what the record held.
    if (value != -1) settings.newThreshold = value != 0 ? 1 : 0;
}

void WriteLimits(DownloadSettings& settings, const Limits& limits)
{
    settings.minUploads = limits.minUploads;
    settings.maxUploads = limits.maxUploads;
    settings.maxRequests = limits.maxRequests;
    settings.maxAllowIn = limits.maxAllowIn;
    settings.requestBacklog = limits.requestBacklog;
}

}  // namespace

int32_t ReadTuningValue(const TuningMap& map, const char* key)
{
    if (key == nullptr || key[0] == '\0') return -1;
    auto found = map.find(key);
    if (found == map.end()) return -1;
    // strtol's reading (blanks, sign, digits) saturates where atoi would be undefined.
    long long value = std::strtoll(found->second.c_str(), nullptr, 10);
    // The 64-bit result is clamped before it is narrowed: "3000000000" gives 2147483647, where a
    // plain cast would give a negative number.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void ApplyNormalProfile(DownloadSettings& settings, const TuningMap& map)
{
    WriteLimits(settings, {4, 20, 200, 55, 5});
    if (settings.boostProfile1 != 0) {
        settings.maxUploads = 100;
        settings.bandwidthKiB = 10000;
        settings.maxAllowIn = 1000;
    }
    // Runs second, so with both flags set maxAllowIn ends at 100, not 1000, while bandwidthKiB
    // stays at 10000.
    if (settings.boostProfile2 != 0) {
        settings.maxUploads = 100;
        settings.maxAllowIn = 100;
        settings.connectsPerTick = 75;
        settings.connectionsPerPeerId = 75;
    }
    ApplyMapValues(settings, map, "[Downloader]");
}

// The boost flags play no part here or in the background profile. Apart from newThreshold, fields
// outside the five limits keep their values, for example a bandwidthKiB set by the normal profile.
void ApplyFastProfile(DownloadSettings& settings, const TuningMap& map)
{
    WriteLimits(settings, {4, 100, 200, 100, 10});
    ApplyMapValues(settings, map, "[DownloaderFast]");
}

void ApplyBackgroundProfile(DownloadSettings& settings, const TuningMap& map)
{
    WriteLimits(settings, {2, 2, 8, 20, 2});
    ApplyMapValues(settings, map, "[BackgroundDownloader]");
}

bool UsesPeerBudget(const DownloadSettings& settings)
{
    return settings.boostProfile1 != 0 || settings.boostProfile2 != 0 || settings.altStorageFlag != 0;
}

void ForEachSetting(const DownloadSettings& settings,
                    const std::function<void(const char* name, const std::string& value)>& visit)
{
    for (const Field& field : kFields) {
        std::string text;
        std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(settings.*member)>;
                if constexpr (std::is_same_v<T, std::string>)
                    text = settings.*member;
                else
                    text = std::to_string(static_cast<long long>(settings.*member));
            },
            field.member);
        // The text lives for this pass only, so a visitor that needs the value later must copy it.
        visit(field.name, text);
    }
}

bool SetSettingByName(DownloadSettings& settings, const std::string& name, const std::string& value)
{
    for (const Field& field : kFields) {
        if (name != field.name) continue;
        return std::visit(
            [&](auto member) {
                using T = std::remove_cvref_t<decltype(settings.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    settings.*member = value;
                    return true;
                } else {
                    long long parsed = 0;
                    // The bounds are those of the field's own type: a uint8_t field takes "255"
                    // and refuses "256" or "-1". A refused value leaves the field unchanged.
                    if (!ParseWhole(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), parsed))
                        return false;
                    settings.*member = static_cast<T>(parsed);
                    return true;
                }
            },
            field.member);
    }
    return false;
}

}  // namespace Corvalde::Downloader
