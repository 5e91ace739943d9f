/*
 * Exercises the downloader's settings record: its defaults, copying, changes by name, and the
 * three profiles that fill in its limits. ForEachSetting turns a record into named texts, and
 * SetSettingByName goes the other way and refuses bad input. The profile functions read the boost
 * flags already in the record, write built-in limits, and let entries of a TuningMap replace them.
 * UsesPeerBudget then answers from the flags in the record. No state is shared between the tests,
 * as each builds its own records.
 */
#include "DownloadSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace Corvalde::Downloader {
namespace {

// Keyed by name, so comparisons do not depend on the order in which ForEachSetting visits the
// fields.
std::map<std::string, std::string> Fields(const DownloadSettings& settings)
{
    std::map<std::string, std::string> fields;
    ForEachSetting(settings, [&](const char* name, const std::string& value) { fields[name] = value; });
    return fields;
}

// Every field of a new record, as the tool prints it.
TEST(DownloaderSettings, DefaultsOfEveryField)
{
    const std::map<std::string, std::string> expected = {
        {"preferredPort", "3724"}, {"minPort", "6881"}, {"maxPort", "6999"}, {"bandwidthKiB", "0"},
        {"minUploads", "4"}, {"maxUploads", "20"}, {"maxAllowIn", "55"}, {"maxRequests", "200"},
        {"requestSize", "16384"}, {"maxMessageLength", "131072"}, {"connectsPerTick", "1"},
        {"connectionsPerPeerId", "1"}, {"wrapperParameter", "3"}, {"rateWindow", "20"},
        {"uploadRateFudge", "5"}, {"pickerParameter", "4"}, {"requesterTimeout", "30"},
        {"requestBacklog", "5"}, {"statsInterval", "1000"}, {"connParameter1", "300"},
        {"connParameter2", "180"}, {"connParameter3", "40"}, {"directDownloadThreshold", "0"},
        {"testMode", "0"}, {"serverUrl", ""}, {"sendLocalAddress", "1"}, {"listenFlag", "1"},
        {"checkHashes", "1"}, {"saveFolderMode", "-1"}, {"announceDelay", "0"}, {"reservedFlag", "1"},
        {"preallocate", "0"}, {"dumpConnectionInfo", "0"}, {"announceUrl", ""}, {"trackerDisabled", "0"},
        {"refuseRegionPeers", "0"}, {"refuseOtherPeers", "0"}, {"refuseRangePeers", "0"},
        {"refuseOutsideRangePeers", "0"}, {"peerCheckFlag", "0"}, {"downloadDisabled", "0"},
        {"noPauseConditions", "0"}, {"altStorageFlag", "0"}, {"noDiskPause", "0"}, {"metaDataFile", "1"},
        {"restartOnVerifyError", "0"}, {"saveFolder", ""}, {"savePathHint", ""}, {"cookieName", ""},
        {"cookieValue", ""}, {"streaming", "0"}, {"pauseVariant", "0"}, {"boostProfile1", "0"},
        {"boostProfile2", "0"}, {"upnpMode", "10"}, {"noAnnounceTimer", "0"}, {"noLocalPeers", "0"},
        {"newThreshold", "1"}, {"noHttpThrottle", "0"}, {"uploadOnly", "0"},
    };
    // Whole maps are compared, so a field that is missing, added or changed fails here. A new
    // setting that ForEachSetting visits needs its own entry in the table above.
    EXPECT_EQ(Fields(DownloadSettings{}), expected);
}

// The record b exists before the copy, so this goes through assignment and not through the copy
// constructor. Changing one character of a in place would show in b if the two shared their text.
TEST(DownloaderSettings, CopyIsDeep)
{
    DownloadSettings a;
    a.announceUrl = "http://tracker/a|http://tracker/b";
    a.maxUploads = 9;
    DownloadSettings b;
    b = a;
    a.announceUrl[0] = 'X';
    EXPECT_EQ(b.announceUrl, "http://tracker/a|http://tracker/b");
    EXPECT_EQ(b.maxUploads, 9u);
}

// Accepted texts are converted to the type of the field: unsigned, signed, text or flag.
TEST(DownloaderSettings, SetByNameChecksNameAndRange)
{
    DownloadSettings s;
    EXPECT_TRUE(SetSettingByName(s, "maxUploads", "7"));
    EXPECT_TRUE(SetSettingByName(s, "saveFolderMode", "-5"));
    EXPECT_TRUE(SetSettingByName(s, "serverUrl", "http://a/b"));
    EXPECT_TRUE(SetSettingByName(s, "streaming", "1"));
    EXPECT_EQ(s.maxUploads, 7u);
    EXPECT_EQ(s.saveFolderMode, -5);
    EXPECT_EQ(s.serverUrl, "http://a/b");
    EXPECT_EQ(s.streaming, 1);
    // In order: below zero, one above the largest 32-bit unsigned value, no number, no text, and a
    // trailing blank. Parsing is therefore stricter than in ReadTuningValue, which accepts
    // trailing characters.
    for (const char* bad : {"-1", "4294967296", "x", "", "7 "}) EXPECT_FALSE(SetSettingByName(s, "maxUploads", bad));
    // One more than eight bits can hold, so it is refused and not cut down to 0.
    EXPECT_FALSE(SetSettingByName(s, "streaming", "256"));
    EXPECT_FALSE(SetSettingByName(s, "noSuchField", "1"));
    // The refused calls left the 7 from the first call in place.
    EXPECT_EQ(s.maxUploads, 7u);
}

// A result of -1 stands for a null, empty or absent key, while a key that is present without a
// number reads as 0. Leading blanks are skipped, reading stops at the first character that is no
// digit, and values beyond 32 bits are clamped to the nearest limit.
TEST(DownloaderSettings, ReadTuningValueReadsAsAtoi)
{
    const TuningMap map = {{"k", " 42"},        {"neg", "-7x"},          {"word", "many"},
                           {"big", "99999999999"}, {"small", "-99999999999"}, {"empty", ""}};
    EXPECT_EQ(ReadTuningValue(map, nullptr), -1);
    EXPECT_EQ(ReadTuningValue(map, ""), -1);
    EXPECT_EQ(ReadTuningValue(map, "absent"), -1);
    EXPECT_EQ(ReadTuningValue(map, "k"), 42);
    EXPECT_EQ(ReadTuningValue(map, "neg"), -7);
    EXPECT_EQ(ReadTuningValue(map, "word"), 0);
    EXPECT_EQ(ReadTuningValue(map, "empty"), 0);
    EXPECT_EQ(ReadTuningValue(map, "big"), INT32_MAX);
    EXPECT_EQ(ReadTuningValue(map, "small"), INT32_MIN);
}

// The table below fills this by position, so the order of the members must match its columns. The
// function pointer lets one loop run all three profiles.
struct ProfileCase {
    const char* name;
    void (*apply)(DownloadSettings&, const TuningMap&);
    bool boost1, boost2;
    uint32_t minUploads, maxUploads, maxRequests, maxAllowIn, requestBacklog, bandwidthKiB, connectsPerTick;
};

// The built-in values of each profile; the boosts change [Downloader] only.
TEST(DownloaderSettings, ProfileTableWithAndWithoutBoosts)
{
    // With both boosts on, the normal profile takes maxAllowIn 100 from the second and not 1000
    // from the first, but keeps bandwidthKiB 10000 from the first and connectsPerTick 75 from the
    // second.
    const ProfileCase cases[] = {
        {"normal", ApplyNormalProfile, false, false, 4, 20, 200, 55, 5, 0, 1},
        {"normal+1", ApplyNormalProfile, true, false, 4, 100, 200, 1000, 5, 10000, 1},
        {"normal+2", ApplyNormalProfile, false, true, 4, 100, 200, 100, 5, 0, 75},
        {"normal+1+2", ApplyNormalProfile, true, true, 4, 100, 200, 100, 5, 10000, 75},
        {"fast", ApplyFastProfile, false, false, 4, 100, 200, 100, 10, 0, 1},
        {"fast+1+2", ApplyFastProfile, true, true, 4, 100, 200, 100, 10, 0, 1},
        {"background", ApplyBackgroundProfile, false, false, 2, 2, 8, 20, 2, 0, 1},
        {"background+1+2", ApplyBackgroundProfile, true, true, 2, 2, 8, 20, 2, 0, 1},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadSettings s;
        // The flags must be set before the profile is applied, because the profile reads them from
        // the record.
        s.boostProfile1 = c.boost1;
        s.boostProfile2 = c.boost2;
        // A record that a previous profile changed gets every limit back.
        s.minUploads = s.maxUploads = s.maxRequests = s.maxAllowIn = s.requestBacklog = 999;
        c.apply(s, {});
        EXPECT_EQ(s.minUploads, c.minUploads);
        EXPECT_EQ(s.maxUploads, c.maxUploads);
        EXPECT_EQ(s.maxRequests, c.maxRequests);
        EXPECT_EQ(s.maxAllowIn, c.maxAllowIn);
        EXPECT_EQ(s.requestBacklog, c.requestBacklog);
        // This field and connectsPerTick are not among those preset to 999, so they start from
        // their defaults 0 and 1.
        EXPECT_EQ(s.bandwidthKiB, c.bandwidthKiB);
        EXPECT_EQ(s.connectsPerTick, c.connectsPerTick);
        // Both connection limits move together: 75 for the normal profile with the second boost,
        // otherwise 1.
        EXPECT_EQ(s.connectionsPerPeerId, c.connectsPerTick);
        EXPECT_EQ(s.newThreshold, 1);
        // Follows the flags alone, so it holds for the fast and background profiles too, whose
        // limits the boosts leave as they are.
        EXPECT_EQ(UsesPeerBudget(s), c.boost1 || c.boost2);
    }
}

TEST(DownloaderSettings, MapKeysOverrideTheirOwnProfileOnly)
{
    // The bracketed section is part of the key and ties an entry to one profile.
    const TuningMap map = {{"[Downloader]maxUploads", "7"},
                           {"[Downloader]SendBufSize", "1"},
                           {"[DownloaderFast]requestBacklog", "3"},
                           {"[BackgroundDownloader]newThreshold", "0"},
                           {"[BackgroundDownloader]maxAllowIn", "junk"}};
    DownloadSettings normal;
    normal.boostProfile1 = 1;
    ApplyNormalProfile(normal, map);
    EXPECT_EQ(normal.maxUploads, 7u);
    // Only maxUploads is overridden; the other values of the first boost stay.
    EXPECT_EQ(normal.maxAllowIn, 1000u);
    EXPECT_EQ(normal.bandwidthKiB, 10000u);
    EXPECT_EQ(normal.newThreshold, 1);

    DownloadSettings fast;
    ApplyFastProfile(fast, map);
    EXPECT_EQ(fast.requestBacklog, 3u);
    // The 7 given for [Downloader] does not reach the fast profile.
    EXPECT_EQ(fast.maxUploads, 100u);

    DownloadSettings background;
    ApplyBackgroundProfile(background, map);
    EXPECT_EQ(background.newThreshold, 0);
    // A key with an unreadable value still counts as present: "junk" reads as 0 and replaces the
    // built-in 20.
    EXPECT_EQ(background.maxAllowIn, 0u);
    EXPECT_EQ(background.maxRequests, 8u);
    EXPECT_EQ(background.requestBacklog, 2u);

    // A nonzero newThreshold turns it back on.
    ApplyBackgroundProfile(background, {{"[BackgroundDownloader]newThreshold", "5"}});
    EXPECT_EQ(background.newThreshold, 1);
}

// The storage flag is enough by itself, with both boosts off.
TEST(DownloaderSettings, AlternativeStorageUsesThePeerBudget)
{
    DownloadSettings s;
    EXPECT_FALSE(UsesPeerBudget(s));
    s.altStorageFlag = 1;
    EXPECT_TRUE(UsesPeerBudget(s));
}

}  // namespace
}  // namespace Corvalde::Downloader
