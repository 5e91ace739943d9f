/*
 * Checks the fixed-size machine record and the identity hashed from it, along with the network
 * address that goes into the record. The fixture points the interface lookup at a temporary sysfs
 * tree, so a test decides which cards exist, while host name, processor, memory and disk size are
 * read from the real machine and compared. The record test goes through the layout by byte offset,
 * and the other two cover the address used when no card has one.
 */
#include "App/MachineIdentity.h"

#include <gtest/gtest.h>
#include <netinet/ether.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Corvalde/Sys/Hash.h"
#include "Corvalde/Sys/System.h"
#include "Platform/NetInterfaces.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

namespace fs = std::filesystem;

// Walks from the last byte to the first, so the bytes 01 02 give 0x0201 whatever the byte order of
// the machine.
uint64_t LittleEndian(const uint8_t* at, std::size_t bytes)
{
    uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
    return value;
}

// The network interfaces that the identity sees, from a fake sysfs.
class AppMachineIdentity : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetNetInterfacesRootForTesting(root_.Path().c_str()); }
    void TearDown() override { Platform::SetNetInterfacesRootForTesting(nullptr); }
    void Interface(const std::string& name, int index, int type, const std::string& address)
    {
        // Writing the same name again replaces the three files, which lets a test swap a card's
        // address.
        const fs::path dir = fs::path(root_.Path()) / "sys/class/net" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "ifindex") << index << "\n";
        std::ofstream(dir / "type") << type << "\n";
        std::ofstream(dir / "address") << address << "\n";
    }
    Testing::TempFolder root_;
};

TEST_F(AppMachineIdentity, RecordLayout)
{
    Interface("lo", 1, 772, "00:00:00:00:00:00");
    Interface("eth0", 2, 1, "02:11:22:33:44:55");
    uint8_t record[kMachineRecordSize];
    // The fill value shows up padding that the builder leaves unwritten, since the checks below
    // expect zeros there.
    std::memset(record, 0xAA, sizeof record);
    ASSERT_TRUE(BuildMachineRecord(record));

    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(std::memcmp(record, host, std::strlen(host)), 0);
    for (std::size_t i = std::strlen(host); i < 256; ++i) ASSERT_EQ(record[i], 0) << "host name padding at " << i;
    const uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(record + 256, mac, 6), 0);
    // Two zero bytes pad the six address bytes, so the next field starts at 264.
    EXPECT_EQ(record[262], 0);
    EXPECT_EQ(record[263], 0);
    System::ProcessorInfo processor{};
    ASSERT_TRUE(System::GetProcessorInfo(&processor));
    EXPECT_EQ(LittleEndian(record + 264, 4), 1u);
    EXPECT_EQ(LittleEndian(record + 268, 4), processor.features);
    EXPECT_EQ(LittleEndian(record + 272, 4), processor.physicalCount);
    EXPECT_EQ(LittleEndian(record + 276, 4), processor.logicalCount);
    EXPECT_EQ(LittleEndian(record + 280, 8), System::GetPhysicalMemory());
    struct statvfs volume;
    ASSERT_EQ(::statvfs(".", &volume), 0);
    // The size is that of the whole volume holding the current directory, not its free space, with
    // blocks counted in units of f_frsize.
    EXPECT_EQ(LittleEndian(record + 288, 8), static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize);

    // The identity is the head of the record's SHA-1, and the same each time.
    uint8_t digest[Hash::SHA1::kDigestSize];
    Hash::SHA1::Compute(digest, record, sizeof record);
    std::array<uint8_t, kMachineIdentitySize> first{}, second{};
    ASSERT_TRUE(GetMachineIdentity(first.data()));
    ASSERT_TRUE(GetMachineIdentity(second.data()));
    EXPECT_EQ(std::memcmp(first.data(), digest, kMachineIdentitySize), 0);
    EXPECT_EQ(first, second);

    // Another card gives another identity.
    Interface("eth0", 2, 1, "02:11:22:33:44:56");
    ASSERT_TRUE(GetMachineIdentity(second.data()));
    EXPECT_NE(first, second);
}

TEST_F(AppMachineIdentity, WithoutACardTheAddressIsStableAndNotRandom)
{
    Interface("lo", 1, 772, "00:00:00:00:00:00");
    // An all-zero address doesn't count as a card, so this interface leaves the search without a
    // result.
    Interface("dummy0", 2, 1, "00:00:00:00:00:00");
    uint8_t mac[6];
    uint8_t again[6];
    GetPrimaryMacAddress(mac);
    std::srand(1);
    GetPrimaryMacAddress(again);
    EXPECT_EQ(std::memcmp(mac, again, 6), 0);
    struct ether_addr fromEthers;
    uint8_t expected[6];
    // An entry for localhost in the system's ethers database wins; the address derived from
    // machine id or host name is the next choice.
    if (::ether_hostton("localhost", &fromEthers) == 0) std::memcpy(expected, fromEthers.ether_addr_octet, 6);
    else {
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        DerivedMacAddress("/etc/machine-id", host, expected);
    }
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
}

TEST_F(AppMachineIdentity, DerivedAddressFromMachineIdElseHostName)
{
    const auto sha = [](const std::string& text) {
        uint8_t digest[Hash::SHA1::kDigestSize];
        Hash::SHA1::Compute(digest, text.data(), text.size());
        return std::string(reinterpret_cast<char*>(digest), 6);
    };
    uint8_t out[6];
    DerivedMacAddress(root_.Write("machine-id", "0123456789abcdef0123456789abcdef\n").c_str(), "host", out);
    // The line break at the end of the file isn't part of the hashed text.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), sha("0123456789abcdef0123456789abcdef"));
    DerivedMacAddress(root_.File("missing").c_str(), "host", out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), sha("host"));
    DerivedMacAddress(root_.Write("empty", "").c_str(), "host", out);
    // An empty file is treated like a missing one, so the host name is hashed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), sha("host"));
}

}  // namespace
}  // namespace Corvalde::Installer
