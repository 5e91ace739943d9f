/*
 * Checks that a bitfield keeps its count of missing pieces right while bits are set, cleared,
 * packed and unpacked, and that it refuses packed data that does not fit the piece count.
 */
#include "Bitfield.h"

#include <gtest/gtest.h>

namespace Corvalde::Downloader {
namespace {

TEST(Bitfield, PackedFormRoundTripsWithPieceZeroInTheTopBit)
{
    // The sizes straddle a byte's edge: 7, 8 and 9 pieces pack into 1, 1 and 2 bytes.
    for (uint32_t n : {1u, 7u, 8u, 9u, 1000u}) {
        SCOPED_TRACE(n);
        Bitfield field(n);
        EXPECT_EQ(field.Missing(), n);
        for (uint32_t i = 0; i < n; i += 3) field.Set(i);
        field.Set(n - 1);
        field.Set(n - 1);  // setting twice counts once
        const std::string packed = field.Packed();
        ASSERT_EQ(packed.size(), (n + 7) / 8);
        EXPECT_EQ(static_cast<uint8_t>(packed[0]) & 0x80, 0x80);

        Bitfield back;
        ASSERT_TRUE(back.Unpack(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), n));
        EXPECT_EQ(back.Length(), n);
        EXPECT_EQ(back.Missing(), field.Missing());
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(back.Test(i), field.Test(i)) << i;
        // An index just past the end reads as not set.
        EXPECT_FALSE(back.Test(n));
        back.Clear(0);
        EXPECT_EQ(back.Missing(), field.Missing() + 1);
    }
}

TEST(Bitfield, UnpackRefusesAWrongSizeOrSpareBits)
{
    const uint8_t bytes[2] = {0xFF, 0x80};
    Bitfield field(3);
    EXPECT_FALSE(field.Unpack(bytes, 2, 8));   // one byte too many
    EXPECT_FALSE(field.Unpack(bytes, 1, 9));   // one byte short
    const uint8_t lastSpare[2] = {0xFF, 0x81};
    EXPECT_FALSE(field.Unpack(lastSpare, 2, 15));  // bit 15 lies beyond 15 pieces
    // 0xFF 0x80 is nine ones and seven clear spare bits, so nine pieces fit and none is missing.
    EXPECT_TRUE(field.Unpack(bytes, 2, 9));
    EXPECT_EQ(field.Missing(), 0u);
    const uint8_t spare[1] = {0x01};
    EXPECT_FALSE(field.Unpack(spare, 1, 7));
    EXPECT_EQ(field.Length(), 9u);  // unchanged by a refused unpack
}

}  // namespace
}  // namespace Corvalde::Downloader
