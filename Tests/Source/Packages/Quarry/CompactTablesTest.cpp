// Compact tables: bit fields, packed block records, the name table and the
// conversion of a loaded archive.
#include "Quarry/CompactTables.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using QpkTest::MemoryArchive;
using QpkTest::TestArchive;

// Tests the compact form of an archive's tables from the bottom up: bit fields, block records
// packed into such fields, a name table that works together with a block table, and the conversion
// made when an archive is loaded with 0x400. Tests of the name table build the blocks first, set
// their name-hash width and then insert names, since Insert and Find both take the block table.
// The conversion tests look at which structures remain after loading and whether lookups and kept
// attributes still agree with the full tables.
TEST(QuarryCompact, BitFieldsOfAnyWidthAtAnyOffset)
{
    std::mt19937_64 random(5);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t width = uint32_t(random() % 65);
        const uint64_t offset = random() % 200;
        uint64_t value = random();
        // A shift by 64 is undefined, so a full-width value stays unmasked. Width 0 gives mask 0
        // and so the value 0.
        if (width < 64) value &= (uint64_t(1) << width) - 1;
        // 0xA5 mixes ones and zeros, so a stray set and a stray clear both show. The furthest
        // field ends at bit 199 + 64 = 263, inside the 300 bits reserved.
        std::vector<uint8_t> bits(BitArray::BytesFor(300), 0xA5);
        std::vector<uint8_t> before = bits;
        BitArray::Write(bits.data(), offset, width, value);
        ASSERT_EQ(BitArray::Read(bits.data(), offset, width), value) << width << "@" << offset;
        // Neighbouring bits are untouched.
        for (uint64_t b = 0; b < 300; ++b) {
            if (b >= offset && b < offset + width) continue;
            // Bits count from the lowest of each byte: bit 13 is bit 5 of byte 1.
            ASSERT_EQ((bits[b / 8] >> (b % 8)) & 1, (before[b / 8] >> (b % 8)) & 1) << b;
        }
    }
    EXPECT_EQ(BitLength(0), 0u);
    EXPECT_EQ(BitLength(1), 1u);
    EXPECT_EQ(BitLength(0x12345), 17u);
    EXPECT_EQ(BitLength(~uint64_t(0)), 64u);
}

BlockRecord Record(uint64_t pos, uint64_t size, uint64_t stored, uint32_t flags)
{
    // Most values derive from the position, so that a field read from the wrong entry is likely to
    // differ.
    BlockRecord r{};
    r.position = pos;
    r.fileSize = size;
    r.storedSize = stored;
    r.flags = flags;
    r.crc32 = uint32_t(pos * 3);
    r.fileTime = pos * 7;
    r.md5[0] = uint8_t(pos);
    r.checkMD5 = 1;
    r.deltaFlag = pos % 2;
    return r;
}

TEST(QuarryCompact, BlockTableWidthsAndKeptAttributes)
{
    TableVector<BlockRecord> same = {Record(0x12345, 10, 9, 0x80000200), Record(7, 3, 3, 0x80000200)};
    CompactBlockTable table;
    ASSERT_TRUE(table.Build(same, 0x400));
    // Each field is as wide as its largest value needs: 0x12345 takes 17 bits, sizes up to 10 and
    // stored sizes up to 9 take 4 each, 25 in all. Flags are stored as an index into a list of
    // distinct values, and with a single value the index takes no bits.
    EXPECT_EQ(table.FieldWidth(CompactBlockTable::kPosition), 17u);
    EXPECT_EQ(table.FieldWidth(CompactBlockTable::kFlagsIndex), 0u);
    EXPECT_EQ(table.FieldWidth(CompactBlockTable::kCheckMD5), 0u);
    EXPECT_EQ(table.EntryBits(), 17u + 4 + 4);
    BlockRecord r{};
    ASSERT_TRUE(table.Read(1, r));
    EXPECT_EQ(r.position, 7u);
    EXPECT_EQ(r.flags, 0x80000200u);
    EXPECT_EQ(r.crc32, 0u);  // not kept
    EXPECT_EQ(r.checkMD5, 0);
    EXPECT_FALSE(table.Read(2, r));
    // The table was built without a CRC field, so there is nowhere to store one and the call must
    // fail.
    EXPECT_FALSE(table.SetFileCRC(0, 5));

    TableVector<BlockRecord> mixed = {Record(100, 10, 9, 0x80000200), Record(1, 3, 3, 0x80000000),
                                      Record(2, 0, 0, 0x82000000)};
    // The added bits keep the optional attributes, so each record must come back byte for byte.
    // The three distinct flag values have indexes 0 to 2, which take 2 bits.
    ASSERT_TRUE(table.Build(mixed, 0x400 | 0x40 | 0x80 | 0x100 | 0x200 | 0x1000));
    EXPECT_EQ(table.FlagsDictionary().size(), 3u);
    EXPECT_EQ(table.FieldWidth(CompactBlockTable::kFlagsIndex), 2u);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(table.Read(i, r));
        EXPECT_EQ(std::memcmp(&r, &mixed[i], sizeof r), 0) << i;
    }
    EXPECT_TRUE(table.SetFileCRC(2, 99));
    EXPECT_FALSE(table.SetDeltaFlag(0, false));  // only a set flag is stored
    ASSERT_TRUE(table.Read(2, r));
    EXPECT_EQ(r.crc32, 99u);
    EXPECT_LT(table.MemoryBytes(), mixed.size() * sizeof(BlockRecord) + 64);
}

TEST(QuarryCompact, NameTableInsertFind)
{
    TableVector<BlockRecord> records(100);
    for (uint32_t i = 0; i < 100; ++i) records[i] = Record(i, i, i, 0x80000000);
    CompactBlockTable blocks;
    ASSERT_TRUE(blocks.Build(records, 0x400));
    ASSERT_TRUE(blocks.SetNameHashWidth(56));
    CompactNameTable names;
    ASSERT_TRUE(names.Create(100, 64));
    // 133 slots for 100 names leave 33 empty.
    EXPECT_EQ(names.SlotCount(), 133u);
    for (uint32_t i = 0; i < 100; ++i) {
        std::string n = "File" + std::to_string(i);
        ASSERT_TRUE(names.Insert(CompactNameKey(n.data(), n.size()), i, blocks)) << i;
    }
    // The key ignores case, so "file7" is the "File7" inserted above. The insert is refused
    // although the block index differs, and the loop below still finds block 7.
    EXPECT_FALSE(names.Insert(CompactNameKey("file7", 5), 50, blocks));  // already present
    for (uint32_t i = 0; i < 100; ++i) {
        std::string n = "FILE" + std::to_string(i);
        EXPECT_EQ(names.Find(CompactNameKey(n.data(), n.size()), blocks), int64_t(i));
    }
    EXPECT_EQ(names.Find(CompactNameKey("nothing", 7), blocks), -1);
    EXPECT_FALSE(CompactNameTable().Create(0, 64));  // no slots for an empty archive
}

TEST(QuarryCompact, NameSetFromTheCompactTable)
{
    TableVector<BlockRecord> records(2);
    CompactBlockTable blocks;
    ASSERT_TRUE(blocks.Build(records, 0x400));
    ASSERT_TRUE(blocks.SetNameHashWidth(56));
    CompactNameTable table;
    ASSERT_TRUE(table.Create(2, 64));
    ASSERT_TRUE(table.Insert(CompactNameKey("a", 1), 1, blocks));
    // Both line endings are accepted, and the blank line counts as an empty name. Only "a" is in
    // the table, so it gets block 1 and the other names get -1.
    const std::string text = "a\r\n\r\nb\n";
    Bytes listfile(text.begin(), text.end());
    NameSet names;
    EXPECT_TRUE(LoadNamesFromCompactTable(table, blocks, &listfile, names));
    EXPECT_EQ(names, (NameSet{{"", -1}, {"a", 1}, {"b", -1}}));
}

struct Converted {
    bool compactBlocks;
    bool compactNames;
};

TEST(QuarryCompact, ConversionOfALoadedArchive)
{
    // Blocks and names convert separately. Names become compact only in the row with a complete
    // listfile; a blank line, an unknown name or a duplicate keeps the hash table while the blocks
    // still convert. Adding 0x10 to 0x400 stops both conversions.
    struct Case {
        const char* what;
        std::string listfile;
        uint32_t flags;
        Converted expected;
    } cases[] = {
        {"complete listfile", "", 0x400, {true, true}},
        {"empty line", "a.txt\n\nb.txt\n", 0x400, {true, false}},
        {"unknown name", "a.txt\r\nb.txt\r\nghost\r\n", 0x400, {true, false}},
        {"duplicate line", "a.txt\r\na.txt\r\nb.txt\r\n", 0x400, {true, false}},
        {"writable", "", 0x410, {false, false}},
        {"not compact", "", 0, {false, false}},
    };
    for (const Case& c : cases) {
        TestArchive t;
        t.files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};
        t.listfileText = c.listfile;
        MemoryArchive m(t.Build(), c.flags);
        Archive* a = m.Loaded();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->compactBlocks != nullptr, c.expected.compactBlocks) << c.what;
        EXPECT_EQ(a->compactNames != nullptr, c.expected.compactNames) << c.what;
        // The compact names replace the hash table, so exactly one of the two is present.
        EXPECT_EQ(a->hashEntries.empty(), c.expected.compactNames) << c.what;
        EXPECT_EQ(a->FindBlockIndex("b.txt", 5), 1) << c.what;
        // c.txt is unlisted in some cases: compact lookups cannot find it.
        const bool listed = c.listfile.empty();
        // A file that the listfile leaves out stays findable through the hash table, which is why
        // names are not converted in those rows.
        EXPECT_EQ(a->FindBlockIndex("C.TXT", 5) == 2, listed || !c.expected.compactNames) << c.what;
    }
}

TEST(QuarryCompact, KeptAttributesSurviveTheConversion)
{
    TestArchive t;
    t.files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
    t.attributeFlags = 0x3;
    t.times = {5, 6, 7, 8};
    MemoryArchive full(t.Build());
    // The same archive is loaded twice; 0x80 keeps the CRC32 in the compact table but not the file
    // time.
    MemoryArchive crcOnly(t.Build(), 0x400 | 0x80);
    BlockRecord f{}, c{};
    ASSERT_TRUE(full.Loaded()->ReadBlockRecord(1, f));
    ASSERT_TRUE(crcOnly.Loaded()->ReadBlockRecord(1, c));
    EXPECT_EQ(c.crc32, f.crc32);
    // Without a nonzero time in the full table, the zero expected from the compact one would prove
    // nothing.
    EXPECT_NE(f.fileTime, 0u);
    EXPECT_EQ(c.fileTime, 0u);
    EXPECT_EQ(c.position, f.position);
    EXPECT_EQ(c.storedSize, f.storedSize);
    EXPECT_EQ(c.flags, f.flags);
}

TEST(QuarryCompact, EmptyArchiveKeepsItsHashTable)
{
    TestArchive t;
    t.listfile = false;
    t.attributes = false;
    MemoryArchive m(t.Build(), 0x400);
    Archive* a = m.Loaded();
    EXPECT_EQ(a->BlockCount(), 0u);
    // A compact name table cannot be created for zero blocks, so the hash table stays and lookups
    // still answer -1.
    EXPECT_EQ(a->compactNames, nullptr);
    EXPECT_FALSE(a->hashEntries.empty());
    EXPECT_EQ(a->FindBlockIndex("x", 1), -1);
}

}  // namespace
}  // namespace Corvalde::Quarry
