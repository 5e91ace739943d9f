/*
 * Checks the names, MAC address, free disk space and write-bit clearing that the downloader takes
 * from the machine. Install swaps the system queries for small functions defined between the
 * tests, and TearDown puts the system's own back. Fallbacks are reached by making the earlier
 * query fail, and RecordFolder shows which folder a free-space query was made on. The
 * ClearLockedFlag tests work on real files in a temporary folder, because permission bits, links
 * and the immutable attribute have to be the file system's own.
 */
#include "MachineFacts.h"

#include <netinet/ether.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Corvalde/Sys/File.h"
#include "DownloaderRandom.h"
#include "DownloaderUtil.h"
#include "Platform/NetInterfaces.h"
#include "ProcessSupport.h"
#include "TempFolder.h"

namespace Corvalde::Downloader {
namespace {

using Installer::Testing::TempFolder;

class DownloaderMachineFacts : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so the pointer to source_ is withdrawn before the fixture
    // that holds it is destroyed.
    void TearDown() override { SetMachineFactsForTesting(nullptr); }
    // Copies the table into the fixture first, because callers pass a temporary that is gone once
    // the call returns, while the installed pointer is used by later calls.
    void Install(const MachineFactsSource& source)
    {
        source_ = source;
        SetMachineFactsForTesting(&source_);
    }
    MachineFactsSource source_{};
};

int Fails(char*, std::size_t) { return -1; }
int LongName(char* buffer, std::size_t size)
{
    // Fills the whole buffer without a terminator, as gethostname may.
    std::memset(buffer, 'h', size);
    return 0;
}

TEST_F(DownloaderMachineFacts, NamesFallBackToUnknown)
{
    Install({Fails, Fails, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(GetUserName(), "<unknown>");
    EXPECT_EQ(GetHostName(), "<unknown>");
    Install({nullptr, LongName, nullptr, nullptr, nullptr, nullptr});
    // LongName reports success, so the code under test has to end the name itself: 255 characters
    // are kept and nothing is read beyond the buffer.
    EXPECT_EQ(GetHostName(), std::string(255, 'h'));
    // With the source withdrawn, the name has to match what the system reports; where gethostname
    // itself fails there is nothing to compare with.
    SetMachineFactsForTesting(nullptr);
    char real[256] = "";
    if (gethostname(real, sizeof real) == 0) {
        EXPECT_EQ(GetHostName(), real);
    }
}

bool PrimaryFound(uint8_t out[6])
{
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(out, mac, 6);
    return true;
}
bool PrimaryMissing(uint8_t*) { return false; }
int EthersFound(const char* host, struct ether_addr* out)
{
    // Answers for this one name, so a kEthers result also proves that the lookup was made for
    // "localhost".
    if (std::strcmp(host, "localhost") != 0) return -1;
    const uint8_t mac[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    std::memcpy(out->ether_addr_octet, mac, 6);
    return 0;
}
int EthersMissing(const char*, struct ether_addr*) { return -1; }

TEST_F(DownloaderMachineFacts, MacAddressComesFromThePlatformThenEthersThenRandom)
{
    uint8_t mac[kMacAddressBufferSize];
    // Both sources answer here, with different addresses, so the bytes show that the platform's
    // address wins and is not overwritten by the later one.
    Install({nullptr, nullptr, PrimaryFound, EthersFound, nullptr, nullptr});
    EXPECT_EQ(GetMacAddress(mac), MacAddressSource::kPlatform);
    EXPECT_EQ(HexText(mac, 6), "021122334455");
    Install({nullptr, nullptr, PrimaryMissing, EthersFound, nullptr, nullptr});
    EXPECT_EQ(GetMacAddress(mac), MacAddressSource::kEthers);
    EXPECT_EQ(HexText(mac, 6), "0A0B0C0D0E0F");
    Install({nullptr, nullptr, PrimaryMissing, EthersMissing, nullptr, nullptr});
    SeedRandomForTesting(3);
    EXPECT_EQ(GetMacAddress(mac), MacAddressSource::kRandom);
    // Takes the whole buffer, not just the six address bytes, so whatever lies behind them has to
    // repeat under the same seed as well.
    const std::string first = HexText(mac, sizeof mac);
    SeedRandomForTesting(3);
    GetMacAddress(mac);
    EXPECT_EQ(HexText(mac, sizeof mac), first);
    EXPECT_STREQ(MacAddressSourceName(MacAddressSource::kEthers), "ethers");
}

// Without a test source the address comes from the platform's interfaces.
TEST_F(DownloaderMachineFacts, MacAddressOfThePlatformsPrimaryInterface)
{
    TempFolder root;
    const std::string dir = root.Path() + "/sys/class/net/eth3";
    ASSERT_TRUE(File::CreateDirectory(dir.c_str(), true));
    // The values end in a newline, as sysfs writes them; the expected 02AABBCCDDEE shows that
    // neither it nor the colons reach the result.
    root.Write("sys/class/net/eth3/ifindex", "3\n");
    root.Write("sys/class/net/eth3/type", "1\n");
    root.Write("sys/class/net/eth3/address", "02:aa:bb:cc:dd:ee\n");
    Platform::SetNetInterfacesRootForTesting(root.Path().c_str());
    uint8_t mac[kMacAddressBufferSize];
    const MacAddressSource source = GetMacAddress(mac);
    // TearDown resets the machine facts but not this root, so it is put back here, before the
    // checks and before the folder goes away.
    Platform::SetNetInterfacesRootForTesting(nullptr);
    EXPECT_EQ(source, MacAddressSource::kPlatform);
    EXPECT_EQ(HexText(mac, 6), "02AABBCCDDEE");
}

// FakeFree has no parameter for the wanted answer, so each case leaves it here before the call.
uint64_t fakeFree = 0;
uint64_t FakeFree(const char*) { return fakeFree; }
// Gives the same device for every path, which makes any folder look as if it were on the root
// volume.
bool SameDevice(const char*, uint64_t& device)
{
    device = 7;
    return true;
}
// Gives "/" device 1 and other paths device 2, which puts the tested folder on a volume of its
// own.
bool OtherDevice(const char* path, uint64_t& device)
{
    device = std::strcmp(path, "/") == 0 ? 1 : 2;
    return true;
}

TEST_F(DownloaderMachineFacts, RootVolumeKeepsItsReserve)
{
    TempFolder folder;
    struct Case {
        uint64_t free;
        bool onRoot;
        uint64_t expected;
    };
    // On the root volume the reserve is taken off: reserve + 1000 leaves 1000. With just 1000 free
    // the answer stops at 0, where an unsigned subtraction would wrap to a huge number. Off the
    // root volume the figure passes unchanged, and 2^40 shows that values beyond 32 bits survive.
    const Case cases[] = {
        {kRootVolumeReserve + 1000, true, 1000}, {kRootVolumeReserve, true, 0}, {1000, true, 0},
        {kRootVolumeReserve + 1000, false, kRootVolumeReserve + 1000}, {0, false, 0},
        {uint64_t{1} << 40, true, (uint64_t{1} << 40) - kRootVolumeReserve},
    };
    for (const Case& c : cases) {
        fakeFree = c.free;
        Install({nullptr, nullptr, nullptr, nullptr, FakeFree, c.onRoot ? SameDevice : OtherDevice});
        EXPECT_EQ(GetFreeDiskSpace(folder.Path().c_str()), c.expected) << c.free << " " << c.onRoot;
    }
}

std::string lastFolder;
// Returns 1 and not 0, so that a result of 0 can be told from a query that got this far.
uint64_t RecordFolder(const char* folder)
{
    lastFolder = folder;
    return 1;
}

TEST_F(DownloaderMachineFacts, FreeSpaceOfAPathNotCreatedYetIsItsFolders)
{
    TempFolder folder;
    const std::string file = folder.Write("existing.txt", "x");
    Install({nullptr, nullptr, nullptr, nullptr, RecordFolder, OtherDevice});
    // The query climbs to the nearest existing folder: past several missing levels, and past a
    // regular file used as if it were a folder. An absolute path ends at "/" at the latest, a
    // relative one at ".".
    const struct {
        std::string path, folder;
    } cases[] = {
        {folder.Path(), folder.Path()},
        {folder.Path() + "/missing.bin", folder.Path()},
        {folder.Path() + "/does/not/exist/yet", folder.Path()},
        {file, folder.Path()},
        {file + "/under/a/file", folder.Path()},
        {"/no-such-folder-anywhere/x", "/"},
        {"no-such-relative-name", "."},
    };
    for (const auto& c : cases) {
        // Without this, a call that never reached RecordFolder could pass on the folder left by
        // the case before.
        lastFolder.clear();
        GetFreeDiskSpace(c.path.c_str());
        EXPECT_EQ(lastFolder, c.folder) << c.path;
    }
    // Backslashes are separators.
    std::string backslashed = folder.Path() + "\\sub\\file";
    GetFreeDiskSpace(backslashed.c_str());
    EXPECT_EQ(lastFolder, folder.Path());
    // RecordFolder would have answered 1, so 0 means that no folder was asked about.
    EXPECT_EQ(GetFreeDiskSpace(""), 0u);
    EXPECT_EQ(GetFreeDiskSpace(nullptr), 0u);
}

TEST_F(DownloaderMachineFacts, RealFreeSpaceOfAMissingFileEqualsItsFolders)
{
    TempFolder folder;
    // Other programs write in between, so a pair may differ by more than a
    // megabyte on a busy disk; a right answer meets it within a few tries,
    // a wrong one (another folder's, or none) never does.
    uint64_t difference = UINT64_MAX;
    for (int attempt = 0; attempt < 20 && difference > (uint64_t{1} << 20); ++attempt)
    {
        const uint64_t a = GetFreeDiskSpace(folder.Path().c_str());
        const uint64_t b = GetFreeDiskSpace((folder.Path() + "/not/yet").c_str());
        // Two failed queries would both give 0 and agree perfectly, so at least one has to report
        // some space.
        ASSERT_GT(a + b, 0u);
        // Subtracts the smaller from the larger, as the values are unsigned and would wrap the
        // other way round.
        difference = a > b ? a - b : b - a;
    }
    EXPECT_LE(difference, uint64_t{1} << 20);
}

// Uses lstat, so a link reports its own mode and not its target's. A path that can't be read gives
// 0, the same as a file with mode 0000.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(DownloaderMachineFacts, ClearLockedFlagRestoresTheOwnerWriteBitOnly)
{
    TempFolder folder;
    const std::string locked = folder.Write("locked.bin", "data");
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    EXPECT_TRUE(ClearLockedFlag(locked.c_str()));
    // Only 0200 is added: 0444 becomes 0644, and group and others gain nothing.
    EXPECT_EQ(ModeOf(locked), 0644u);
    // Already writable: nothing changes.
    const std::string open = folder.Write("open.bin", "data");
    ASSERT_EQ(chmod(open.c_str(), 0640), 0);
    EXPECT_TRUE(ClearLockedFlag(open.c_str()));
    EXPECT_EQ(ModeOf(open), 0640u);
    // Not even readable by its owner: changed by name.
    const std::string hidden = folder.Write("hidden.bin", "data");
    ASSERT_EQ(chmod(hidden.c_str(), 0000), 0);
    EXPECT_TRUE(ClearLockedFlag(hidden.c_str()));
    EXPECT_EQ(ModeOf(hidden), 0200u);
    EXPECT_FALSE(ClearLockedFlag(folder.File("missing.bin").c_str()));
    EXPECT_TRUE(ClearLockedFlag(folder.Path().c_str()));
    EXPECT_FALSE(ClearLockedFlag(nullptr));
}

TEST_F(DownloaderMachineFacts, ClearLockedFlagNeverFollowsALink)
{
    TempFolder folder;
    const std::string target = folder.Write("protected.bin", "keep");
    // The target is read-only so that following the link would show: its mode would turn from 0444
    // into 0644.
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    const std::string link = folder.File("data.bin");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ClearLockedFlag(link.c_str()));
    EXPECT_EQ(ModeOf(target), 0444u);
    EXPECT_EQ(TempFolder::Read(target), "keep");
    const std::string dangling = folder.File("dangling.bin");
    ASSERT_EQ(symlink(folder.File("nothing").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(ClearLockedFlag(dangling.c_str()));
}

// An administrator's immutable file stays locked; the attribute needs
// privilege, so the case runs only where chattr works.
TEST_F(DownloaderMachineFacts, ClearLockedFlagLeavesAnImmutableFile)
{
    TempFolder folder;
    const std::string file = folder.Write("immutable.bin", "data");
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    if (QuarryTest::RunProgram({"chattr", "+i", file}) != 0) GTEST_SKIP() << "chattr +i is not allowed here";
    // Both results are taken while the attribute is set. It comes off again before the checks,
    // since an immutable file can't be deleted with the temporary folder.
    const bool cleared = ClearLockedFlag(file.c_str());
    const mode_t mode = ModeOf(file);
    QuarryTest::RunProgram({"chattr", "-i", file});
    EXPECT_FALSE(cleared);
    EXPECT_EQ(mode, 0444u);
    // Writable but immutable is locked too.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    if (QuarryTest::RunProgram({"chattr", "+i", file}) != 0) GTEST_SKIP();
    // The owner's write bit is already there, so an answer based on the mode alone would wrongly
    // be true.
    EXPECT_FALSE(ClearLockedFlag(file.c_str()));
    QuarryTest::RunProgram({"chattr", "-i", file});
}

TEST_F(DownloaderMachineFacts, DownloaderLogName) { EXPECT_STREQ(GetDownloaderLogName(), "Logs/Downloader.log"); }

}  // namespace
}  // namespace Corvalde::Downloader
