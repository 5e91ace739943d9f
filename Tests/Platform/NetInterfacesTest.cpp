/*
 * Checks the list of network interfaces and the choice of the primary Ethernet address against a
 * fake /sys tree. Add writes the files of one interface, and Primary returns the chosen address as
 * text or "none". The root of the tree is a process-wide setting, so the fixture sets it before
 * each test and clears it afterwards.
 */
#include "Platform/NetInterfaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "Support/TestFiles.h"

namespace Platform = Corvalde::Platform;
namespace fs = std::filesystem;

namespace {

class NetInterfacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ + "/sys/class/net");
        // The pointer refers to the member root_, which outlives TearDown, where the setting is
        // cleared.
        Platform::SetNetInterfacesRootForTesting(root_.c_str());
    }
    void TearDown() override { Platform::SetNetInterfacesRootForTesting(nullptr); }
    // An empty field is left out, as for a file the kernel does not provide.
    void Add(const std::string& name, const std::string& index, const std::string& type, const std::string& address)
    {
        const fs::path dir = fs::path(root_) / "sys/class/net" / name;
        fs::create_directories(dir);
        if (!index.empty()) std::ofstream(dir / "ifindex") << index << "\n";
        if (!type.empty()) std::ofstream(dir / "type") << type << "\n";
        if (!address.empty()) std::ofstream(dir / "address") << address << "\n";
    }
    std::string Primary()
    {
        std::array<uint8_t, 6> mac{};
        // Filled with a value other than zero, so that a failed lookup which leaves the output
        // alone is caught below.
        mac.fill(0xEE);
        if (!Platform::GetPrimaryEthernetAddress(mac.data())) {
            EXPECT_EQ(mac, (std::array<uint8_t, 6>{})) << "a failed lookup must clear the output";
            return "none";
        }
        // Six pairs of digits, five colons and the NUL make 18.
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        return text;
    }
    // Declared before root_, because members are initialized in order of declaration and root_
    // takes its path from this folder.
    Corvalde::Test::TemporaryFolder folder_{"netif"};
    const std::string root_ = folder_.Path();
};

TEST_F(NetInterfacesTest, ListsByIfindexAndParsesAddresses)
{
    // Added in the order 7, 1, 3, 5, so neither the order of creation nor that of the names gives
    // the expected list. The mixed case checks that both forms of hex digits are read.
    Add("wlan0", "7", "1", "AA:bb:0c:0d:0e:0f");
    Add("lo", "1", "772", "00:00:00:00:00:00");
    Add("ib0", "3", "32", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01");
    Add("tun0", "5", "65534", "");
    Add("broken", "x", "1", "aa:bb:cc:dd:ee:ff");  // no usable ifindex: skipped
    Add("odd", "9", "1", "aa:bb:c");               // malformed address: none

    const auto list = Platform::ListNetInterfaces();
    // Six were added and one is dropped. The size is asserted first because the loop indexes names
    // with it.
    ASSERT_EQ(list.size(), 5u);
    const char* names[] = {"lo", "ib0", "tun0", "wlan0", "odd"};
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].name, names[i]);
    // The address keeps all its 20 bytes and is not cut to the six of Ethernet.
    EXPECT_EQ(list[1].address.size(), 20u);
    EXPECT_EQ(list[3].index, 7);
    EXPECT_EQ(list[3].type, Platform::kArpTypeEthernet);
    EXPECT_EQ(list[3].address, (std::vector<uint8_t>{0xaa, 0xbb, 0x0c, 0x0d, 0x0e, 0x0f}));
    // A missing address file and a malformed address both give an empty address, but the interface
    // stays in the list. Nothing of "aa:bb:c" is kept.
    EXPECT_TRUE(list[2].address.empty());
    EXPECT_TRUE(list[4].address.empty());
}

TEST_F(NetInterfacesTest, PrimaryIsLowestIfindexEthernetWithAnAddress)
{
    struct Case {
        const char* what;
        std::vector<std::array<const char*, 4>> interfaces;  // name, ifindex, type, address
        const char* expected;
    };
    // Only type 1, Ethernet, can be chosen, and the lowest ifindex wins among those with a usable
    // address. For example, dummy0 has index 2 but an all-zero address, so eth0 with index 3 is
    // taken. The second "lo" row has type 1, so loopback cannot be ruled out by its type alone.
    const Case cases[] = {
        {"no interfaces", {}, "none"},
        {"loopback only", {{"lo", "1", "772", "00:00:00:00:00:00"}}, "none"},
        {"loopback named lo with Ethernet type is still skipped", {{"lo", "1", "1", "02:00:00:00:00:01"}}, "none"},
        {"lowest ifindex wins over directory order",
         {{"eth1", "4", "1", "02:00:00:00:00:04"}, {"eth0", "2", "1", "02:00:00:00:00:02"}},
         "02:00:00:00:00:02"},
        {"an all-zero address is passed over",
         {{"dummy0", "2", "1", "00:00:00:00:00:00"}, {"eth0", "3", "1", "02:00:00:00:00:03"}},
         "02:00:00:00:00:03"},
        {"other hardware types are passed over",
         {{"sit0", "2", "776", "00:00:00:00"}, {"ib0", "3", "32", "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
          {"wlp2s0", "5", "1", "a4:c3:f0:11:22:33"}},
         "a4:c3:f0:11:22:33"},
        {"a type-1 address that is not six bytes is passed over",
         {{"odd0", "2", "1", "02:00:00:00:00"}, {"eth0", "6", "1", "02:00:00:00:00:06"}},
         "02:00:00:00:00:06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Interfaces of the previous case would change the result: eth0 with index 3 from the
        // all-zero case would beat wlp2s0 with index 5 in the next one.
        fs::remove_all(root_ + "/sys/class/net");
        fs::create_directories(root_ + "/sys/class/net");
        for (const auto& i : c.interfaces) Add(i[0], i[1], i[2], i[3]);
        EXPECT_EQ(Primary(), c.expected);
    }
}

TEST_F(NetInterfacesTest, MissingFolderListsNothing)
{
    // Takes away the whole tree, so the folder is missing and not merely empty.
    fs::remove_all(root_ + "/sys");
    EXPECT_TRUE(Platform::ListNetInterfaces().empty());
    EXPECT_EQ(Primary(), "none");
}

}  // namespace
