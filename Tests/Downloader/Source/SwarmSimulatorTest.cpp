/*
 * Runs whole simulated downloads through RunSwarm and judges them by the counters and the hash in
 * its result. Options() gives a base configuration that each test adjusts, and a temporary folder
 * receives the files. The tests cover completion under several kinds of disturbance, equal results
 * for equal seeds, and the refusal of a folder already in use.
 */
#include "SwarmSimulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;
using Testing::RunSwarm;
using Testing::SwarmOptions;
using Testing::SwarmResult;

// Gives lower-case hex, high half of each byte first, so 0xA7 becomes "a7". The result's sha1 is
// compared with this as text, so the case matters.
std::string Sha1Hex(const std::string& bytes)
{
    uint8_t digest[20];
    Hash::SHA1::Compute(digest, bytes.data(), bytes.size());
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

struct SwarmCase {
    const char* name;
    SwarmOptions options;
};

SwarmOptions Options(uint32_t pieces, uint32_t peers, uint32_t seeds, uint64_t seed)
{
    SwarmOptions o;
    o.pieces = pieces;
    o.pieceLength = 32768;
    o.peers = peers;
    o.seeds = seeds;
    o.seed = seed;
    return o;
}

TEST(DownloaderSwarm, DownloadsCompleteWithoutViolations)
{
    std::vector<SwarmCase> cases;
    cases.push_back({"quiet swarm", Options(120, 8, 1, 1)});
    SwarmOptions rough = Options(300, 20, 3, 2);
    rough.chokes = rough.disconnects = rough.bitfieldRepeats = true;
    rough.badBlockRate = 0.005;
    cases.push_back({"chokes, disconnects, repeated bitfields and bad blocks", rough});
    SwarmOptions capped = rough;
    capped.rateCap = true;
    capped.seed = 3;
    cases.push_back({"one request per pump pass", capped});
    SwarmOptions own = Options(200, 6, 2, 4);
    own.ownKindPeers = 6;
    own.peerSpeedMilli = 40000;
    own.answerDelay = 1;
    own.maxRequests = 1000;
    own.requestSize = 1024;
    cases.push_back({"fast peers of our own kind", own});
    // Taken by non-const reference because each case gets its own fresh folder just before the
    // run.
    for (SwarmCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        c.options.folder = folder.File("download");
        const SwarmResult result = RunSwarm(c.options);
        ASSERT_EQ(result.error, "");
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(result.violations, 0u);
        for (const std::string& text : result.violationTexts) ADD_FAILURE() << text;
        // The reference file lies beside the download folder, not in it. Hashing it here checks
        // the result against bytes on disk instead of trusting the complete flag alone.
        EXPECT_EQ(result.sha1, Sha1Hex(TempFolder::Read(folder.File("download.ref"))));
        EXPECT_GT(result.endgameRequests, 0u);
        // A block may arrive twice only where a cancel was sent for it, so duplicates can never
        // outnumber cancels.
        EXPECT_LE(result.duplicateBlocks, result.cancels);
        if (c.options.badBlockRate > 0) {
            EXPECT_GT(result.badPieces, 0u);
        }
        // The backlog has to stay within 100 even though this case sets maxRequests to 1000.
        if (c.options.ownKindPeers) {
            EXPECT_LE(result.maxBacklog, 100u);
        }
    }
}

TEST(DownloaderSwarm, SeededRunRepeats)
{
    SwarmOptions o = Options(150, 12, 2, 9);
    o.chokes = o.disconnects = o.bitfieldRepeats = true;
    o.badBlockRate = 0.01;
    std::vector<SwarmResult> results;
    for (int run = 0; run < 2; ++run) {
        // A new folder for each run, since RunSwarm refuses one that holds files of an earlier
        // run. The path therefore differs between the runs and must not influence the counters.
        TempFolder folder;
        o.folder = folder.File("download");
        results.push_back(RunSwarm(o));
    }
    EXPECT_TRUE(results[0].complete);
    EXPECT_EQ(results[0].ticks, results[1].ticks);
    EXPECT_EQ(results[0].requests, results[1].requests);
    EXPECT_EQ(results[0].cancels, results[1].cancels);
    EXPECT_EQ(results[0].badPieces, results[1].badPieces);
}

TEST(DownloaderSwarm, RefusesAFolderWithEarlierFiles)
{
    TempFolder folder;
    SwarmOptions o = Options(10, 2, 1, 1);
    o.folder = folder.File("download");
    // The first run has to complete so that first.bin exists; the second must then report an error
    // and leave its bytes unchanged.
    ASSERT_TRUE(RunSwarm(o).complete);
    const std::string before = TempFolder::Read(folder.File("download/first.bin"));
    const SwarmResult again = RunSwarm(o);
    EXPECT_NE(again.error.find("already holds first.bin"), std::string::npos) << again.error;
    EXPECT_EQ(TempFolder::Read(folder.File("download/first.bin")), before);
}

}  // namespace
}  // namespace Corvalde::Downloader
