// The QPK byte format: cipher, name hashes, header validity, the table
// extents check, the header search and the hash-table walk.
#include "Quarry/QpkFormat.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QpkTestArchive.h"
#include "Corvalde/Sys/Hash.h"
#include "Quarry/QFile.h"

namespace Corvalde::Quarry {
namespace {

// Computes the k-th output of a SplitMix64 generator directly. The generator adds a constant to
// its state before each output, so output k needs the seed plus k + 1 steps and no loop. The upper
// 32 bits are the result.
uint32_t Splitmix(uint64_t k)
{
    uint64_t state = 0x436F7276616C6465ull + (k + 1) * 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

TEST(QuarryFormat, CipherValuesComeFromTheGenerator)
{
    for (uint64_t k : {0ull, 1ull, 255ull, 1024ull, 1279ull}) EXPECT_EQ(CipherTable()[k], Splitmix(k)) << k;
    // The two table keys continue the same sequence: the cipher table takes outputs 0 to 1279, and
    // the keys are outputs 1280 and 1281.
    EXPECT_EQ(HashTableKey(), Splitmix(1280));
    EXPECT_EQ(BlockTableKey(), Splitmix(1281));
}

TEST(QuarryFormat, CipherRoundTripsAndLeavesTrailingBytes)
{
    // The cipher works on whole 32-bit words. Of 39 bytes, 9 words or 36 bytes change, and the
    // last 3 stay as they are.
    std::vector<uint8_t> plain(39);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> data = plain;
    EncipherBytes(data.data(), data.size(), 0x12345678);
    EXPECT_NE(std::memcmp(data.data(), plain.data(), 36), 0);
    EXPECT_EQ(std::memcmp(data.data() + 36, plain.data() + 36, 3), 0);
    DecipherBytes(data.data(), data.size(), 0x12345678);
    EXPECT_EQ(data, plain);
    // A different key does not give the plain text back.
    EncipherBytes(data.data(), data.size(), 1);
    DecipherBytes(data.data(), data.size(), 2);
    EXPECT_NE(data, plain);
}

TEST(QuarryFormat, NameHashesIgnoreCaseAndSeparator)
{
    for (NameHash t : {NameHash::Index, NameHash::CheckA, NameHash::CheckB, NameHash::FileKey}) {
        EXPECT_EQ(HashName("Data\\Sound.wav", t), HashName("data/SOUND.WAV", t));
        // The names differ in their last letter only, so the equality above cannot come from a
        // hash that ignores its input.
        EXPECT_NE(HashName("Data\\Sound.wav", t), HashName("Data\\Sound.way", t));
    }
    EXPECT_NE(HashName("x", NameHash::Index), HashName("x", NameHash::CheckA));
    // 8-bit bytes are hashed as they are.
    EXPECT_NE(HashName("\xe4", NameHash::Index), HashName("\xc4", NameHash::Index));
    // The file key depends on the part after the last separator, of either kind, so the same file
    // name in two folders has the same key.
    EXPECT_EQ(FileKeyOfName("Data\\Sound.wav"), HashName("Sound.wav", NameHash::FileKey));
    EXPECT_EQ(FileKeyOfName("a/b\\c.txt"), HashName("c.txt", NameHash::FileKey));
    // CheckA fills the low 32 bits and CheckB the high 32 bits.
    EXPECT_EQ(HashNameCheckPair("ab", 2),
              HashName("ab", NameHash::CheckA) | (uint64_t(HashName("ab", NameHash::CheckB)) << 32));
}

TEST(QuarryFormat, CompactKeyFoldsToLowerCase)
{
    EXPECT_EQ(CompactNameKey("Data/SOUND.wav", 14), CompactNameKey("data\\sound.WAV", 14));
    // p and s carry the seeds in and the two hash halves out. The name is folded to lower case
    // with backslashes first, so "A/B" is hashed as "a\b", and p becomes the low half of the key.
    uint32_t p = 2, s = 1;
    Hash::HashLittle2("a\\b", 3, p, s);
    EXPECT_EQ(CompactNameKey("A/B", 3), p | (uint64_t(s) << 32));
    std::string longName(2000, 'x');
    // Only the first 1023 characters count, so two longer names that differ after that point share
    // a key.
    EXPECT_EQ(CompactNameKey(longName.data(), 2000), CompactNameKey(longName.data(), 1023));
}

TEST(QuarryFormat, HeaderSizeMustMatchVersion)
{
    // Version 0 goes with 32 bytes and version 1 with 44; the other sizes tried for them fail.
    // Later versions are looser: version 2 takes 44 and 60 but not 40, and an unknown version 7
    // with 4096 passes.
    struct Case {
        uint16_t version;
        uint32_t size;
        bool valid;
    } cases[] = {{0, 32, true}, {0, 44, false}, {1, 32, false}, {1, 44, true}, {1, 60, false},
                 {2, 60, true}, {2, 44, true},  {2, 40, false}, {7, 4096, true}};
    for (const Case& c : cases) {
        ArchiveHeader h{};
        h.magic = kHeaderMagic;
        h.formatVersion = c.version;
        h.headerSize = c.size;
        EXPECT_EQ(HeaderSizeIsValid(h), c.valid) << c.version << "/" << c.size;
    }
}

TEST(QuarryFormat, VersionZeroReadsNoExtendedFields)
{
    uint8_t bytes[44];
    // The same value fills all 44 bytes, so an extended field that is read shows up as non-zero.
    // With version 0 those fields must stay 0 although their bytes are there.
    std::memset(bytes, 0x11, sizeof bytes);
    WriteLE16(bytes + 12, 0);
    ArchiveHeader h = DecodeHeader(bytes, sizeof bytes);
    EXPECT_EQ(h.extBlockTablePos, 0u);
    EXPECT_EQ(h.hashTablePosHigh, 0u);
    // The version is the 16-bit value at offset 12. Changing it to 1 is enough to make the same
    // bytes yield the extended fields.
    WriteLE16(bytes + 12, 1);
    EXPECT_EQ(DecodeHeader(bytes, sizeof bytes).hashTablePosHigh, 0x1111u);
}

TEST(QuarryFormat, TableExtentsCheck)
{
    struct Case {
        // Positions of the hash table, the block table and the extended table, counted from the
        // archive start; an X of 0 means no extended table. A hash or block entry takes 16 bytes
        // and an extended entry 2. In the first case the hash table runs from 44 to 108 and the
        // block table to 140; an extended table at 140 for 2 blocks then ends at 144.
        uint64_t H, B, X;
        uint32_t hc, bc;
        // Bytes available from the archive start. A block table that is cut short is accepted with
        // what is there, but an extended table must fit whole: at 199 it would end at 203, past
        // 200.
        uint64_t avail;
        // The expected result: where the tables end, or 0 when the layout is refused.
        uint64_t length;
    } cases[] = {
        {44, 44 + 64, 0, 4, 2, 200, 44 + 64 + 32},    // plain tables
        {44, 44 + 52, 0, 4, 2, 200, 44 + 52 + 32},    // compressed hash table
        {0, 44, 0, 4, 2, 200, 0},                     // no hash table position
        {44, 40, 0, 4, 2, 200, 0},                    // block table before the hash table
        {44, 44 + 65, 0, 4, 2, 200, 0},               // block table past the hash table
        {44, 44 + 64, 0, 4, 2, 120, 120},             // cut in the block table: what is there
        {44, 300, 0, 32, 2, 200, 0},                  // block table outside the container
        {44, 108, 140, 4, 2, 200, 144},               // extended table after the block table
        {44, 108, 100, 4, 2, 200, 0},                 // extended table inside the hash table
        {44, 108, 199, 4, 2, 200, 0},                 // extended table past the end
        {44, 108, ~0ull - 1, 4, 2, 200, 0},           // a wrapping extended position
        {44, 44, 0, 0, 0, 200, 44},                   // empty tables
    };
    for (const Case& c : cases) {
        ArchiveHeader h{};
        h.hashTablePos = uint32_t(c.H);
        h.blockTablePos = uint32_t(c.B);
        // The check must not add to this position without care: close to the 64-bit maximum,
        // adding the table's 4 bytes wraps to a small number that would seem to fit.
        h.extBlockTablePos = c.X;
        h.hashTableCount = c.hc;
        h.blockTableCount = c.bc;
        EXPECT_EQ(CheckTableExtents(h, c.avail), c.length) << c.H << " " << c.B << " " << c.X;
    }
}

TEST(QuarryFormat, HeaderBehindJunkAndUserData)
{
    QpkTest::TestArchive t;
    t.files = {{"a.txt", "alpha"}};
    t.junk = 1000;
    t.userData = true;
    t.headerOffset = 512;
    std::vector<uint8_t> bytes = t.Build();
    MemorySource source(bytes.data(), bytes.size());
    HeaderLocation at{};
    ASSERT_EQ(FindArchiveHeader(source, 0, at), SearchResult::Found);
    // 1000 bytes of junk round up to 1024, where the user-data block sits, and its header offset
    // of 512 leads to 1536. The user data follows the block's 12-byte header, at 1036.
    EXPECT_EQ(at.archiveStart, 1536u);
    EXPECT_EQ(at.userDataPos, 1036u);
    EXPECT_EQ(at.userDataSize, 0u);
    EXPECT_EQ(at.archiveEnd, bytes.size());
    // With the header required at the start, the junk decides.
    EXPECT_EQ(FindArchiveHeader(source, 0x8, at), SearchResult::NotArchive);
}

TEST(QuarryFormat, UserDataPointingIntoItselfIsSkipped)
{
    // These offsets point inside the 12-byte user-data header itself. The search must not follow
    // them: an offset of 0 would lead back to the block it started from.
    for (uint32_t offset : {0u, 5u, 11u}) {
        std::vector<uint8_t> bytes(4096, 0);
        WriteLE32(&bytes[0], kUserDataMagic);
        WriteLE32(&bytes[8], offset);
        // A second such block at 1024 lies on a later 512 boundary, so the search meets the same
        // case again after it has moved on from the first.
        WriteLE32(&bytes[1024], kUserDataMagic);
        WriteLE32(&bytes[1024 + 8], offset);
        MemorySource source(bytes.data(), bytes.size());
        HeaderLocation at{};
        EXPECT_EQ(FindArchiveHeader(source, 0, at), SearchResult::NotArchive) << offset;
        EXPECT_EQ(FindArchiveHeader(source, 0x8, at), SearchResult::NotArchive) << offset;
    }
}

TEST(QuarryFormat, LastArchiveOfSeveral)
{
    std::vector<uint8_t> container;
    std::vector<uint64_t> starts;
    for (int i = 0; i < 3; ++i) {
        QpkTest::TestArchive t;
        t.files = {{"f" + std::to_string(i), std::string(100 * (i + 1), 'x')}};
        std::vector<uint8_t> one = t.Build();
        // Pads to the next multiple of 512, because the search looks for headers on those
        // boundaries only.
        container.resize((container.size() + 511) / 512 * 512, 0);
        starts.push_back(container.size());
        container.insert(container.end(), one.begin(), one.end());
    }
    MemorySource source(container.data(), container.size());
    HeaderLocation at{};
    ASSERT_EQ(FindArchiveHeader(source, 0, at), SearchResult::Found);
    EXPECT_EQ(at.archiveStart, starts[0]);
    // With 0x20 the search goes on past the first archive it finds and reports the last one.
    ASSERT_EQ(FindArchiveHeader(source, 0x20, at), SearchResult::Found);
    EXPECT_EQ(at.archiveStart, starts[2]);
    EXPECT_EQ(at.archiveEnd, container.size());
}

TEST(QuarryFormat, ReadErrorIsNotNotArchive)
{
    // Claims 8192 bytes but fails on any read. The search has to report that as a read error,
    // since it cannot tell whether an archive is there.
    struct Failing : ByteSource {
        uint64_t Size() override { return 8192; }
        bool ReadAt(uint64_t, void*, uint32_t, uint32_t& read) override
        {
            read = 0;
            return false;
        }
    } source;
    HeaderLocation at{};
    EXPECT_EQ(FindArchiveHeader(source, 0, at), SearchResult::ReadError);
}

// A small table that the tests can fill completely. Insert and Find return a slot number or -1,
// and use the neutral locale and platform 0 unless told otherwise.
class QuarryFormatHash : public testing::Test {
protected:
    static constexpr uint32_t kCount = 8;
    // All bits set is the mark of a free slot, so the table starts empty. Zeroed entries would
    // count as in use, for block 0.
    void SetUp() override { std::memset(table, 0xFF, sizeof table); }
    int64_t Find(const char* name, uint16_t locale = 0, uint8_t platform = 0)
    {
        return FindHashEntry(table, kCount, name, std::strlen(name), locale, platform);
    }
    int64_t Insert(const char* name, uint32_t block, uint16_t locale = 0, uint8_t platform = 0)
    {
        return InsertHashEntry(table, kCount, name, std::strlen(name), block, locale, platform);
    }
    HashEntry table[kCount];
};

TEST_F(QuarryFormatHash, InsertFindRemove)
{
    int64_t a = Insert("a.txt", 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(Find("A.TXT"), a);
    EXPECT_EQ(Find("b.txt"), -1);
    RemoveHashEntry(table, kCount, uint32_t(a));
    EXPECT_EQ(Find("a.txt"), -1);
}

TEST_F(QuarryFormatHash, DeletedSlotsDoNotEndTheWalk)
{
    // Fill the table so that every name shares the chain.
    std::vector<std::string> names;
    // With all eight slots taken, a walk passes through the whole table wherever it starts, so the
    // names share one chain whatever their hashes are.
    for (int i = 0; i < 8; ++i) names.push_back("n" + std::to_string(i));
    for (int i = 0; i < 8; ++i) ASSERT_GE(Insert(names[i].c_str(), i), 0);
    // There is no free slot to stop at, so the insert has to end after one full round.
    EXPECT_EQ(Insert("one-too-many", 9), -1);
    for (int i = 0; i < 8; ++i) EXPECT_GE(Find(names[i].c_str()), 0) << i;
    // Remove one: it becomes deleted (its next slot is in use), the others
    // stay reachable and a full walk that finds nothing comes back to start.
    int64_t slot = Find(names[3].c_str());
    RemoveHashEntry(table, kCount, uint32_t(slot));
    // Marking the slot free would end walks here and lose the names stored behind it.
    EXPECT_EQ(table[slot].blockIndex, kHashDeleted);
    EXPECT_EQ(Find(names[3].c_str()), -1);
    for (int i = 0; i < 8; ++i)
        if (i != 3) {
            EXPECT_GE(Find(names[i].c_str()), 0) << i;
        }
    // An insert reuses the deleted slot.
    EXPECT_EQ(Insert("reused", 3), slot);
}

TEST_F(QuarryFormatHash, LocaleAndPlatformMustMatch)
{
    int64_t other = Insert("x.txt", 1, 0x409, 0);
    // There is no fall back: an entry for locale 0x409 is invisible to a neutral lookup, and both
    // can exist side by side under one name.
    EXPECT_EQ(Find("x.txt"), -1);
    EXPECT_EQ(Find("x.txt", 0x409), other);
    int64_t neutral = Insert("x.txt", 2);
    EXPECT_EQ(Find("x.txt"), neutral);
    Insert("y.txt", 3, 0, 1);
    EXPECT_EQ(Find("y.txt"), -1);
}

TEST(QuarryFormat, StoredHashEntriesAreChecked)
{
    // The table is decoded against a count of 3 blocks, so 0 to 2 and the free mark pass. Index 3
    // is one too far, and a deleted mark is refused in a stored table.
    struct Case {
        uint32_t blockIndex;
        bool ok;
    } cases[] = {{0, true}, {2, true}, {kHashFree, true}, {3, false}, {kHashDeleted, false}};
    for (const Case& c : cases) {
        Bytes image(16 * 2, 0xFF);
        WriteLE32(&image[12], c.blockIndex);
        // Byte 11 is the reserved field. Decoding sets it to 0 whatever was stored, so leftovers
        // do not reach the entry in memory.
        image[11] = 0x55;
        TableVector<HashEntry> entries;
        EXPECT_EQ(DecodeHashEntries(image, 2, 3, entries), c.ok) << c.blockIndex;
        if (c.ok) {
            EXPECT_EQ(entries[0].reserved, 0);
        }
    }
}

TEST(QuarryFormat, ShorterTableImageIsCompressed)
{
    // 12 bytes short of 16 * hc: compressed; exactly 16 * hc: plain.
    Bytes plain(64, 0);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    Bytes stored = plain;
    EncipherBytes(stored.data(), stored.size(), 99);
    Bytes out;
    // Starts with the opposite of the expected value, so the check shows that the call sets it.
    bool compressed = true;
    ASSERT_TRUE(DecodeTableImage(stored, 4, 99, {}, out, compressed));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(out, plain);

    // Four entries need 64 bytes; 52 is less, so the image counts as compressed.
    Bytes shortImage(52, 7);
    EncipherBytes(shortImage.data(), shortImage.size(), 99);
    uint32_t seenInput = 0;
    // Instead of decompressing, this fills the output with its first input byte. The result is 7
    // only if the input was deciphered before it got here.
    auto fake = [&](uint8_t* o, uint32_t size, const uint8_t* in, uint32_t inSize) {
        seenInput = inSize;
        std::memset(o, in[0], size);
        return true;
    };
    ASSERT_TRUE(DecodeTableImage(shortImage, 4, 99, fake, out, compressed));
    EXPECT_TRUE(compressed);
    EXPECT_EQ(seenInput, 52u);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(out[63], 7);  // deciphered before decompression
    Bytes again(52, 7);
    // A compressed image without a decompressor is a failure, whereas the plain image above needed
    // none.
    EXPECT_FALSE(DecodeTableImage(again, 4, 99, {}, out, compressed));
}

TEST(QuarryFormat, BlockRecordsCountFromTheArchiveStart)
{
    Bytes image(32, 0);
    WriteLE32(&image[0], 100);
    WriteLE32(&image[4], 5);
    WriteLE32(&image[8], 6);
    WriteLE32(&image[12], 0x80000200);
    WriteLE32(&image[16], 200);
    TableVector<BlockRecord> records;
    ASSERT_TRUE(DecodeBlockRecords(image, 2, 1536, records));
    // Stored positions count from the archive start, and decoding turns them into container
    // positions: 1536 + 100 = 1636.
    EXPECT_EQ(records[0].position, 1636u);
    EXPECT_EQ(records[0].storedSize, 5u);
    EXPECT_EQ(records[0].fileSize, 6u);
    EXPECT_EQ(records[0].flags, 0x80000200u);
    // One little-endian 16-bit value per record, added as bits 32 to 47 of the position: 1 for the
    // first record and 0x1234 for the second. Two records need 4 bytes, so 3 are refused.
    uint8_t ext[4] = {1, 0, 0x34, 0x12};
    ASSERT_TRUE(ApplyExtendedBlockTable(ext, 4, records));
    EXPECT_EQ(records[0].position, 1636u + (1ull << 32));
    EXPECT_EQ(records[1].position, 1736u + (0x1234ull << 32));
    EXPECT_FALSE(ApplyExtendedBlockTable(ext, 3, records));
}

}  // namespace
}  // namespace Corvalde::Quarry
