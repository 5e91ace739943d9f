/*
 * Tests the downloader's log files and its table of display texts. Opening a log picks a path from
 * the process-wide configuration and a table that gives each sub-folder name one folder per
 * process run. Writing then appends lines, subject to the enabled switch and the level. Because
 * the configuration is shared, the fixture saves it, points it at a temporary folder and restores
 * it afterwards.
 */
#include "DownloaderLog.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Corvalde/Sys/File.h"
#include "DownloaderTextTable.h"
#include "DownloaderUtil.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;

// Logs under a temporary folder; the process-wide configuration comes back
// as it was.
class DownloaderLogFiles : public ::testing::Test {
protected:
    // The old values are saved before anything is changed. The reset drops the folders chosen by
    // earlier tests, so each test starts with a fresh table.
    void SetUp() override
    {
        DownloaderLogConfig& config = DownloaderLogConfig::Get();
        saved_ = {config.GetLevel(), config.IsEnabled(), config.GetFolder()};
        config.ResetForTesting();
        config.SetFolder(folder_.Path() + "/Logs/");
        config.SetEnabled(true);
    }
    void TearDown() override
    {
        DownloaderLogConfig& config = DownloaderLogConfig::Get();
        config.SetLevel(saved_.level);
        config.SetEnabled(saved_.enabled);
        config.SetFolder(saved_.folder);
        // Forgets the folders handed out during the test. The level, switch and folder restored
        // above are not lost by this: a test below also resets and goes on logging to the same
        // place.
        config.ResetForTesting();
    }
    // The lines after the core log's header block, without the time prefix.
    static std::vector<std::string> Body(const std::string& path)
    {
        std::vector<std::string> body;
        for (const std::string& line : SplitText(TempFolder::Read(path), '\n')) {
            // Drops empty lines and the header, whose lines start with '#'.
            if (line.empty() || line[0] == '#') continue;
            const std::size_t blank = line.find(' ');
            // Keeps what follows the first blank, so a prefix followed by "two (L:2)" gives "two
            // (L:2)". A line without a blank becomes an empty entry and not a lost one.
            body.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
        }
        return body;
    }
    std::string Logs(const std::string& rest) const { return folder_.Path() + "/Logs/" + rest; }

    TempFolder folder_;
    // SetUp fills this by position, so the order of the members matters.
    struct {
        uint32_t level;
        bool enabled;
        std::string folder;
    } saved_{};
};

// The configured level itself still passes: with 2 set, level 2 is written with its suffix and
// level 3 is dropped. A null text adds no line.
TEST_F(DownloaderLogFiles, LevelledLinesUpToTheConfiguredLevel)
{
    DownloaderLogConfig::Get().SetLevel(2);
    DownloaderLog log;
    log.Open("peer", "peer.log");
    EXPECT_EQ(log.GetPath(), Logs("peer/peer.log"));
    log.Write("plain");
    log.WriteLevel(2, "two");
    log.WriteLevel(3, "three");
    log.Write(std::string("text"));
    log.Write(nullptr);
    EXPECT_EQ(Body(Logs("peer/peer.log")), (std::vector<std::string>{"plain", "two (L:2)", "text"}));
}

TEST_F(DownloaderLogFiles, DisabledLogsHaveNoPathAndWriteNothing)
{
    DownloaderLogConfig::Get().SetEnabled(false);
    DownloaderLog log;
    log.Open("peer", "peer.log");
    EXPECT_TRUE(log.GetPath().empty());
    log.Write("a");
    log.WriteLevel(0, "b");
    // A log opened while logging is off does not even create the folder.
    EXPECT_FALSE(File::IsDirectory(Logs("").c_str()));
    // Switched off after opening: still nothing.
    DownloaderLogConfig::Get().SetEnabled(true);
    DownloaderLog opened;
    opened.Open(nullptr, "storageinitlog.log");
    EXPECT_EQ(opened.GetPath(), Logs("storageinitlog.log"));
    DownloaderLogConfig::Get().SetEnabled(false);
    opened.Write("x");
    // Opening alone creates no file, and the switch is looked at again on each write.
    EXPECT_FALSE(File::IsFile(Logs("storageinitlog.log").c_str()));
}

TEST_F(DownloaderLogFiles, EachRunOfASubFolderGetsAFolderOfItsOwn)
{
    DownloaderLog a, b, again;
    a.Open("peerA", "peer.log");
    b.Open("peerB", "peer.log");
    // These writes also leave peerA on disk, which is what a later run finds taken.
    a.Write("a");
    b.Write("b");
    EXPECT_EQ(a.GetPath(), Logs("peerA/peer.log"));
    EXPECT_EQ(b.GetPath(), Logs("peerB/peer.log"));
    // The same process keeps its folder.
    again.Open("peerA", "other.log");
    EXPECT_EQ(again.GetPath(), Logs("peerA/other.log"));
    // A new process run (a fresh table) finds peerA taken, then peerA-1.
    DownloaderLogConfig::Get().ResetForTesting();
    DownloaderLog next;
    next.Open("peerA", "peer.log");
    EXPECT_EQ(next.GetPath(), Logs("peerA-1/peer.log"));
    // Puts peerA-1 on disk as well, so the third run has to go on to peerA-2.
    next.Write("n");
    DownloaderLogConfig::Get().ResetForTesting();
    DownloaderLog third;
    third.Open("peerA", "peer.log");
    EXPECT_EQ(third.GetPath(), Logs("peerA-2/peer.log"));
    // No sub-folder, or an empty one: straight into the folder.
    DownloaderLog plain, empty;
    plain.Open(nullptr, "storageinitlog.log");
    empty.Open("", "storageinit.log");
    EXPECT_EQ(plain.GetPath(), Logs("storageinitlog.log"));
    EXPECT_EQ(empty.GetPath(), Logs("storageinit.log"));
}

// The names are used literally; were they treated as format patterns, %T, %Y and %% would be
// replaced.
TEST_F(DownloaderLogFiles, PercentSignsLandOnDiskAsGiven)
{
    DownloaderLog log;
    log.Open("a%Tb", "x%Y%%.log");
    log.Write("line");
    EXPECT_TRUE(File::IsFile(Logs("a%Tb/x%Y%%.log").c_str()));
    EXPECT_EQ(Body(Logs("a%Tb/x%Y%%.log")), (std::vector<std::string>{"line"}));
}

// Sixteen threads open logs for four sub-folders at once; each sub-folder
// gets exactly one folder, and no two share one.
TEST_F(DownloaderLogFiles, ConcurrentOpensAgreeOnOneFolderPerSubFolder)
{
    // Each thread opens 10000 / 16 = 625 logs.
    constexpr int kThreads = 16, kOpens = 10000 / kThreads;
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed.
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < kOpens; ++i) {
                DownloaderLog log;
                // Spreads the threads over the four names: thread 5 starts with peer1, then takes
                // peer2, peer3 and peer0.
                const std::string sub = "peer" + std::to_string((t + i) % 4);
                log.Open(sub.c_str(), "peer.log");
                seen[t].push_back(sub + "=" + log.GetPath());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> pairs, paths;
    for (const auto& list : seen)
        for (const std::string& entry : list) {
            pairs.insert(entry);
            paths.insert(entry.substr(entry.find('=') + 1));
        }
    // A sub-folder that got two folders would give a fifth pair; two that shared one would leave
    // fewer than four paths.
    EXPECT_EQ(pairs.size(), 4u);
    EXPECT_EQ(paths.size(), 4u);
}

// An unknown key comes back in braces, so a missing text stays visible, and an empty key gives
// "{}".
TEST(DownloaderTextTable, LookupOfKnownAndUnknownKeys)
{
    const DownloaderTextTable& table = DownloaderTextTable::Get();
    EXPECT_EQ(table.Lookup("HTTPDirectDownload"), "HTTP Direct Download");
    EXPECT_EQ(table.Lookup("NoSuchKey"), "{NoSuchKey}");
    EXPECT_EQ(table.Lookup(""), "{}");
    EXPECT_STREQ(table.GetLocaleCode(), "enUS");
}

}  // namespace
}  // namespace Corvalde::Downloader
