// Checking an archive against itself: the name census and the digests.
#include "Quarry/ArchiveCheck.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using QpkTest::MemoryArchive;
using QpkTest::TestArchive;

// The archive has three files that count, a, b and Dir\c; gone lacks the exists flag and is left
// out. Unnamed counts files that no line names, unknown counts lines that name no file. Changing
// Dir\c to Dir\d therefore raises both by one.
TEST(QuarryCensus, UnnamedBlocksAndUnknownNames)
{
    const std::string tooLong(1100, 'x');
    const struct {
        const char* what;
        bool listfile;
        std::string text;
        uint32_t unnamed, unknown;
    } cases[] = {
        {"every name listed", true, "a\r\nb\r\nDir\\c\r\n", 0, 0},
        {"in other letter case, twice", true, "A\r\nB\nDIR/C\nA\n", 0, 0},
        {"one missing, one unknown", true, "a\r\nb\r\nzzz\r\n", 1, 1},
        {"a line the listfile cannot carry ends the names", true, "a\r\n" + tooLong + "\r\nb\r\nDir\\c\r\n", 2, 0},
        {"a changed byte", true, "a\r\nb\r\nDir\\d\r\n", 1, 1},
        {"no listfile to read", false, "", 3, 0},
    };
    for (const auto& c : cases) {
        TestArchive t;
        t.files = {{"a", "1"}, {"b", "22"}, {"Dir\\c", "333"}, {"gone", "", 0}};  // "gone" has no exists flag
        // The census must go by the text passed in, not by the archive's own listfile: with a null
        // pointer all three files are unnamed, though this text names a.
        t.listfileText = "a\r\n";
        MemoryArchive m(t.Build());
        ASSERT_TRUE(m.opened()) << c.what;
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
        const NameCensus census = CountNames(m.Loaded(), c.listfile ? bytes : nullptr, c.text.size());
        EXPECT_EQ(census.unnamed, c.unnamed) << c.what;
        EXPECT_EQ(census.unknown, c.unknown) << c.what;
    }
}

// A fixed seed gives the same bytes on each run.
std::vector<uint8_t> Random(std::size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    std::mt19937 random(seed);
    for (uint8_t& b : out) b = uint8_t(random());
    return out;
}

TEST(QuarryDigestCheck, PiecesCombineToTheWholeFile)
{
    const std::vector<uint8_t> data = Random(100000, 5);
    BlockRecord record{};
    record.crc32 = uint32_t(crc32(0, data.data(), uInt(data.size())));
    FileDigestCheck whole, pieces;
    whole.Begin(record);
    pieces.Begin(record);
    whole.Update(data.data(), data.size());
    // Makes four pieces, three of 30000 bytes and one of 10000. AppendPiece gets a checksum and a
    // length but no data, so this route can confirm a CRC-32 but has nothing to compute an MD5
    // from.
    for (std::size_t at = 0; at < data.size(); at += 30000) {
        const std::size_t n = std::min<std::size_t>(30000, data.size() - at);
        pieces.AppendPiece(uint32_t(crc32(0, data.data() + at, uInt(n))), n);
    }
    EXPECT_EQ(whole.Mismatch(), nullptr);
    EXPECT_EQ(pieces.Mismatch(), nullptr);
    // Until now the MD5 field was all zeros and was not held against the data. One nonzero byte is
    // enough to have it compared, and the CRC-32 is still right, so MD5 is the answer.
    record.md5[3] = 1;
    FileDigestCheck md5;
    md5.Begin(record);
    md5.Update(data.data(), data.size());
    EXPECT_STREQ(md5.Mismatch(), "MD5");
    record.crc32 ^= 1;
    FileDigestCheck crc;
    crc.Begin(record, false);
    crc.Update(data.data(), data.size());
    EXPECT_STREQ(crc.Mismatch(), "CRC-32");
}

}  // namespace
}  // namespace Corvalde::Quarry
