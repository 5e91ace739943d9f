/*
 * Checks which addresses the range table matches, first with its built-in entry and then with
 * tables set by a test. An entry pairs a base with an exponent and covers that power of two of
 * addresses from the base upwards. The table is shared state, so the fixture resets it after each
 * test and the built-in entry can be checked in any order.
 */
#include "AddressRangeTable.h"

#include <gtest/gtest.h>

namespace Corvalde::Downloader {
namespace {

constexpr uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

class DownloaderAddressRangeTable : public ::testing::Test {
protected:
    void TearDown() override { SetAddressRangeTableForTesting(nullptr, 0); }
};

TEST_F(DownloaderAddressRangeTable, BuiltInEntryCoversItsBlockOnly)
{
    EXPECT_FALSE(IsInAddressRangeTable(Address(192, 0, 1, 255)));
    EXPECT_TRUE(IsInAddressRangeTable(Address(192, 0, 2, 0)));
    EXPECT_TRUE(IsInAddressRangeTable(Address(192, 0, 2, 63)));
    // The block holds 64 addresses, .0 to .63, which makes .64 the first one outside.
    EXPECT_FALSE(IsInAddressRangeTable(Address(192, 0, 2, 64)));
    EXPECT_FALSE(IsInAddressRangeTable(0));
}

TEST_F(DownloaderAddressRangeTable, EntriesUpToTheFirstZeroBase)
{
    const AddressRange entries[] = {{Address(10, 0, 0, 0), 24}, {0, 0}, {Address(172, 16, 0, 0), 20}};
    SetAddressRangeTableForTesting(entries, 3);
    EXPECT_TRUE(IsInAddressRangeTable(Address(10, 255, 255, 255)));
    EXPECT_FALSE(IsInAddressRangeTable(Address(11, 0, 0, 0)));
    // The zero base ends the table: the third entry is never reached.
    EXPECT_FALSE(IsInAddressRangeTable(Address(172, 16, 0, 1)));
    EXPECT_FALSE(IsInAddressRangeTable(Address(192, 0, 2, 1)));
}

TEST_F(DownloaderAddressRangeTable, TopOfTheSpaceAndFourEntries)
{
    // {3, 1} covers 3 and 4: the range starts at the base itself and is not aligned down, so 2
    // stays outside. {7, 4} would cover 7 to 22, which is why 8 shows whether it was kept.
    const AddressRange entries[] = {{1, 0}, {3, 1}, {5, 0}, {0xFFFFFF00u, 32}, {7, 4}};
    SetAddressRangeTableForTesting(entries, 5);
    EXPECT_TRUE(IsInAddressRangeTable(1));
    EXPECT_FALSE(IsInAddressRangeTable(2));
    EXPECT_TRUE(IsInAddressRangeTable(4));
    EXPECT_TRUE(IsInAddressRangeTable(5));
    // base + 2^32 - 1 does not wrap to below the base.
    EXPECT_TRUE(IsInAddressRangeTable(0xFFFFFFFFu));
    EXPECT_FALSE(IsInAddressRangeTable(0xFFFFFE00u));
    // A fifth entry is dropped.
    EXPECT_FALSE(IsInAddressRangeTable(8));
}

}  // namespace
}  // namespace Corvalde::Downloader
