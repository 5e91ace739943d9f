/*
 * Checks a table that keeps IPv4 server addresses by region and group key, along with its
 * membership test. Initialize fills the regions by looking up the names given to SetHostNames,
 * which therefore has to come first, and uses built-in groups where that yields nothing. Extra
 * groups join later, on the first Contains. The fixture swaps the resolver for FakeResolve, which
 * counts its calls in g_lookups, and sends the log to a temporary folder. Addresses are compared
 * in network byte order throughout.
 */
#include "RegionServerTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "LogFolderScope.h"
#include "Platform/Resolver.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;

// At file scope because the resolver hook takes a plain function, which cannot carry state of its
// own. The fixture's constructor sets it back to 0 for each test.
std::atomic<uint32_t> g_lookups{0};

uint32_t Ip(const char* text)
{
    return inet_addr(text);
}

// "many" gives 40 addresses, "tw" two; every other name fails.
bool FakeResolve(const char* name, uint32_t* addresses, uint32_t& count)
{
    // On entry count is the room in addresses, on return the number written; the made < count
    // tests keep the loops within that room.
    ++g_lookups;
    const std::string host = name;
    uint32_t made = 0;
    if (host == "many") {
        // Entry i is 10.0.0.i, so a test can tell from the last address where the list was cut.
        for (uint32_t i = 0; i < 40 && made < count; ++i) addresses[made++] = htonl(0x0A000000u + i);
    } else if (host == "tw") {
        for (uint32_t i = 0; i < 2 && made < count; ++i) addresses[made++] = htonl(0x0A010000u + i);
    } else {
        count = 0;
        return false;
    }
    count = made;
    return true;
}

class RegionServerTableTest : public ::testing::Test {
protected:
    RegionServerTableTest() : logs_(folder_.Path()) { g_lookups = 0; }
    // The resolver is set for the whole process, so TearDown has to undo it or later tests would
    // get the fake one.
    void SetUp() override { Platform::SetResolverForTesting(FakeResolve); }
    void TearDown() override { Platform::SetResolverForTesting(nullptr); }
    // Reads the file anew on each call. If it was never created the result is empty, so an empty
    // result means nothing was logged.
    std::string Log() const
    {
        std::ifstream in(folder_.File("Downloader.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Must stay ahead of logs_, whose constructor takes this folder's path; members are built in
    // the order of declaration.
    TempFolder folder_;
    Testing::LogFolderScope logs_;
    RegionServerTable table_;
};

TEST_F(RegionServerTableTest, ResolvedRegionsAndFallBacks)
{
    // Names belong to regions by position: NA, EU, KR, CN, TW. Four of the five entries reach the
    // resolver; the one for KR does not.
    table_.SetHostNames({"many", "nowhere", "", "many", "tw"});
    table_.Initialize();
    EXPECT_TRUE(table_.IsResolved());
    EXPECT_EQ(g_lookups.load(), 4u);

    // A name that resolves fills its group, at most 30 addresses, in order.
    const auto na = table_.GetGroup("NA", "123");
    ASSERT_EQ(na.size(), 30u);
    EXPECT_EQ(na.front(), htonl(0x0A000000u));
    EXPECT_EQ(na.back(), htonl(0x0A00001Du));
    EXPECT_EQ(table_.GetGroupKeys("NA"), std::vector<std::string>{"123"});
    // TW holds only the resolved addresses.
    EXPECT_EQ(table_.GetGroup("TW", "2"), (std::vector<uint32_t>{htonl(0x0A010000u), htonl(0x0A010001u)}));
    // A failed look-up takes the built-in groups and logs; an empty name does not log.
    EXPECT_EQ(table_.GetGroupKeys("EU"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(table_.GetGroupKeys("KR"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(table_.GetGroup("EU", "1").size(), 8u);
    const std::string log = Log();
    EXPECT_NE(log.find("User's computer cannot find IP address for nowhere.  User's Internet connection may not "
                       "be working."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("cannot find IP address for .") , std::string::npos);

    // Initialize runs once.
    table_.Initialize();
    EXPECT_EQ(g_lookups.load(), 4u);
}

TEST_F(RegionServerTableTest, EmptyHostListResolvesNothing)
{
    table_.SetHostNames({});
    table_.Initialize();
    EXPECT_EQ(g_lookups.load(), 0u);
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"NA", {"1", "2", "3"}}, {"EU", {"1", "3"}}, {"KR", {"1", "2"}}, {"CN", {"1", "2", "3"}}, {"TW", {"2"}}};
    for (const auto& [region, keys] : expected) EXPECT_EQ(table_.GetGroupKeys(region), keys) << region;
    EXPECT_TRUE(table_.GetGroupKeys("DR").empty());
    EXPECT_TRUE(Log().empty());
}

TEST_F(RegionServerTableTest, ExtrasJoinOnTheFirstMembershipTest)
{
    table_.SetHostNames({});
    table_.Initialize();
    EXPECT_FALSE(table_.ExtrasLoaded());
    // 192.0.2.100 lies only in an extra "DR" group; found on the very first test.
    EXPECT_TRUE(table_.Contains(Ip("192.0.2.100")));
    EXPECT_TRUE(table_.ExtrasLoaded());
    EXPECT_EQ(table_.GetGroup("DR", "1").size(), 72u);
    EXPECT_EQ(table_.GetGroup("DR", "2").size(), 72u);
    // The extras add to regions that already have groups: CN goes from 3 keys to 10 and EU from 2
    // to 7.
    EXPECT_EQ(table_.GetGroupKeys("CN").size(), 10u);
    EXPECT_EQ(table_.GetGroupKeys("EU").size(), 7u);
    EXPECT_TRUE(table_.Contains(Ip("198.51.100.7")));
    // Shares its first three bytes with the address found above, so membership goes by the exact
    // address and not by the network.
    EXPECT_FALSE(table_.Contains(Ip("192.0.2.144")));
    EXPECT_FALSE(table_.Contains(Ip("127.0.0.1")));
}

TEST_F(RegionServerTableTest, ConcurrentFirstTestsLoadTheExtrasOnce)
{
    std::atomic<uint32_t> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Whichever thread comes first triggers the loading. The others must not search before
            // the extras are in, or they would miss the address and found would stay below 8.
            if (table_.Contains(Ip("203.0.113.90"))) ++found;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found.load(), 8u);
    EXPECT_EQ(table_.GetGroup("CN", "A").size(), 8u);
}

TEST_F(RegionServerTableTest, RangesStayInsideTheirNetwork)
{
    // Starting at 250, eight addresses would run to 257. The range stops at 255, which leaves six.
    table_.AddRange("X", "1", 10, 0, 0, 250, 8);
    const auto group = table_.GetGroup("X", "1");
    ASSERT_EQ(group.size(), 6u);
    EXPECT_EQ(group.back(), Ip("10.0.0.255"));
    // Storing a group again replaces it.
    table_.AddRange("X", "1", 10, 0, 0, 1, 2);
    EXPECT_EQ(table_.GetGroup("X", "1"), (std::vector<uint32_t>{Ip("10.0.0.1"), Ip("10.0.0.2")}));
}

}  // namespace
}  // namespace Corvalde::Downloader
