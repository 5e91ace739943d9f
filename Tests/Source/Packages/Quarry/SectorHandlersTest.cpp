// Reading archived files through the sector handlers: every storage kind,
// which path a read takes, damaged and hostile tables, checksums and the
// repair handler.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quarry/SectorHandlers.h"
#include "ReadTestSupport.h"

namespace Corvalde::Quarry {
namespace {

using namespace ReadTest;

// Reads files of the "kinds" archive whole, in pieces and after damage, and compares bytes, decode
// counters and bad sector lists. The later tests take a file's position from the intact archive,
// change a copy of the container in memory or a loaded block record, and read through that copy.
// The changes rely on the stored data of a sectored file starting with little-endian 32-bit
// offsets counted from its first byte. Opening with 0x800 selects the repair handler, which reads
// past a bad sector and lists it where a plain read fails.
TEST(QuarrySectorRead, EveryStorageKindReadsBackWholeAndInPieces)
{
    OpenedArchive archive("kinds");
    for (const char* name :
         {"Data\\twelve.bin", "Data\\raw.bin", "Data\\single.bin", "Data\\zlib.bin", "Data\\bzip2.bin", "Data\\lzma.bin",
          "Data\\sparse.bin", "Data\\sparse-zlib.bin", "Data\\sparse-bzip2.bin", "Data\\stored.bin", "Data\\cipher.bin",
          "Data\\cipher-fixed.bin", "Data\\sums.bin", "Data\\stored-sums.bin", "Data\\exact.bin", "Data\\empty.bin",
          "Old\\imploded.txt", "text.txt"}) {
        SCOPED_TRACE(name);
        const std::string expected = ExpectedFile("kinds", name);
        OpenedFile file(archive.handle(), name);
        ASSERT_EQ(file.kind, 1);
        bool ok = false;
        EXPECT_EQ(ReadWhole(file.handle, ok), expected);
        EXPECT_TRUE(ok);
        // Odd pieces cross every sector boundary at a different place.
        OpenedFile again(archive.handle(), name);
        std::string pieces;
        // The last piece may ask for more than is left; ReadRange cuts its result to the bytes
        // read, so the joined pieces still match. For the empty file the loop does not run and
        // both strings are empty.
        for (uint64_t at = 0; at < expected.size(); at += 1000) pieces += ReadRange(again.handle, at, 1000, ok);
        EXPECT_EQ(pieces, expected);
    }
}

TEST(QuarrySectorRead, PartialSectorsGoThroughTheOneSectorBuffer)
{
    OpenedArchive archive("kinds");
    const std::string expected = ExpectedFile("kinds", "Data\\twelve.bin");
    ASSERT_EQ(expected.size(), 12000u);
    // A sector wanted only in part is decoded into the buffer, a whole one goes straight to the
    // caller. Reading 9000 bytes at 100 covers 100 to 9099: part of sector 0, all of sector 1,
    // part of sector 2, so 2 buffered and 1 direct. Reading 3808 at 8192 takes the whole short
    // last sector, so it counts as direct.
    struct Case {
        uint64_t position;
        uint32_t count;
        uint32_t buffered;
        uint32_t direct;
    };
    // 3 sectors of 4096, 4096 and 3808 bytes.
    for (const Case& c : {Case{100, 9000, 2, 1}, Case{100, 4000, 2, 0}, Case{8192, 3808, 0, 1}, Case{0, 12000, 0, 3},
                          Case{4096, 100, 1, 0}}) {
        SCOPED_TRACE(c.position);
        // A new handle for each case, so the counters start afresh.
        OpenedFile file(archive.handle(), "Data\\twelve.bin");
        bool ok = false;
        EXPECT_EQ(ReadRange(file.handle, c.position, c.count, ok), expected.substr(c.position, c.count));
        EXPECT_TRUE(ok);
        const System_Quarry::SectorReadCounters* counters = IOUnitSectorCounters(file.handle);
        ASSERT_NE(counters, nullptr);
        EXPECT_EQ(counters->bufferedDecodes, c.buffered);
        EXPECT_EQ(counters->directSectors, c.direct);
        if (c.count == 9000) {
            // Sector 2 is still held.
            EXPECT_EQ(ReadRange(file.handle, 8200, 100, ok), expected.substr(8200, 100));
            // Bytes 8200 to 8299 lie inside sector 2, which the first read left in the buffer, so
            // the count does not grow.
            EXPECT_EQ(counters->bufferedDecodes, 2u);
            // Two reads on one handle load the offset table once.
            EXPECT_EQ(counters->tableLoads, 1u);
        }
    }
}

// The fixture's bytes with one file's stored bytes or record changed.
struct Damage {
    const char* what;
    const char* name;
    // Changes the container bytes; data is the file's first stored byte.
    std::function<void(uint8_t* data)> bytes;
    // Changes the record in the loaded block table, not in the container. Either function may be
    // null and is then skipped.
    std::function<void(BlockRecord& record)> record;
};

// The index counts 32-bit words, not bytes: word 2 is bytes 8 to 11.
uint32_t Word(const uint8_t* p, uint32_t i) { return ReadLE32(p + 4 * i); }
void SetWord(uint8_t* p, uint32_t i, uint32_t v) { WriteLE32(p + 4 * i, v); }

// Opens the damaged copy and reads the whole file; returns whether it read.
bool ReadDamaged(const Damage& d, uint32_t flags, std::string* out = nullptr, std::vector<uint32_t>* bad = nullptr)
{
    uint64_t position = 0;
    {
        OpenedArchive original("kinds");
        OpenedFile file(original.handle(), d.name);
        EXPECT_EQ(file.kind, 1);
        // Used below as an index into the whole container. It holds for the copy too, because the
        // damage changes bytes in place and shifts none.
        position = QFileGetFileOffset(file.handle);
    }
    std::vector<uint8_t> bytes = ArchiveBytes("kinds");
    if (d.bytes) d.bytes(bytes.data() + position);
    QpkTest::MemoryArchive archive(bytes);
    EXPECT_TRUE(archive.opened());
    if (d.record) {
        Archive* a = archive.Loaded();
        const int64_t index = a->FindBlockIndex(d.name, std::strlen(d.name));
        EXPECT_GE(index, 0);
        // Done after the tables are loaded and before the file is opened, so the open already
        // works with the changed record.
        d.record(a->blocks[std::size_t(index)]);
    }
    OpenedFile file(archive.handle(), d.name, flags);
    // A refused open counts as a failed read and leaves out and bad untouched.
    if (file.kind != 1) return false;
    bool ok = false;
    std::string data = ReadWhole(file.handle, ok);
    // Filled even when the read failed, so a caller must look at the return value as well.
    if (out) *out = data;
    if (bad) QFileGetBadSectors(file.handle, *bad);
    return ok;
}

TEST(QuarrySectorRead, DamagedAndHostileTablesFailTheRead)
{
    // Sectored files hold one offset more than they have sectors. With 3 sectors, twelve.bin has
    // words 0 to 3, and setting word 2 to word 1 leaves sector 1 no bytes. In stored.bin 4097 is
    // one byte over a full sector. In sums.bin, with 4 sectors, words 4 and 5 bound the checksum
    // block, which may take 4 * 4 = 16 bytes, so 17 is too long.
    const std::vector<Damage> cases = {
        {"offsets that do not rise", "Data\\twelve.bin", [](uint8_t* p) { SetWord(p, 2, Word(p, 1)); }, nullptr},
        {"a sector stored longer than it decodes", "Data\\stored.bin",
         [](uint8_t* p) { SetWord(p, 1, Word(p, 0) + 4097); }, nullptr},
        {"an offset beyond the stored size", "Data\\twelve.bin", [](uint8_t* p) { SetWord(p, 3, 100000); }, nullptr},
        {"a checksum block longer than 4n", "Data\\sums.bin", [](uint8_t* p) { SetWord(p, 5, Word(p, 4) + 17); },
         nullptr},
        {"a file size of 4 GiB - 1 with 100 stored bytes", "Data\\twelve.bin", nullptr,
         [](BlockRecord& r) {
             // This size would need 1048576 sectors of 4096 bytes and so an offset table of about
             // 4 MiB, far beyond 100 stored bytes. ReadWhole asks for 16 MiB at most, so the test
             // itself does not allocate 4 GiB.
             r.fileSize = 0xFFFFFFFF;
             r.storedSize = 100;
         }},
        {"a single unit stored longer than its size", "Data\\single.bin", nullptr,
         [](BlockRecord& r) { r.storedSize = r.fileSize + 1; }},
        {"a single unit claiming 4 GiB", "Data\\single.bin", nullptr, [](BlockRecord& r) { r.fileSize = 1ull << 32; }},
        {"an imploded sector that decodes short", "Old\\imploded.txt", nullptr,
         [](BlockRecord& r) { r.fileSize += 10; }},
        {"a zlib sector that decodes short", "Data\\zlib.bin", nullptr, [](BlockRecord& r) { r.fileSize += 10; }},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        EXPECT_FALSE(ReadDamaged(d, 0));
        // The repair handler passes over bad sectors, never over bad tables.
        if (d.record == nullptr) {
            // Runs for the four cases that change container bytes; those that change a record are
            // read only without the flag.
            EXPECT_FALSE(ReadDamaged(d, 0x800));
        }
    }
}

TEST(QuarrySectorRead, ChecksumsFindBadSectorsAndTheRepairHandlerListsThem)
{
    const std::string expected = ExpectedFile("kinds", "Data\\sums.bin");
    // Sector 1 of 4: one byte of its stored bytes.
    const Damage sector1{"sector 1", "Data\\sums.bin", [](uint8_t* p) { p[Word(p, 1) + 3] ^= 0x55; }, nullptr};
    EXPECT_FALSE(ReadDamaged(sector1, 0));
    std::string data;
    std::vector<uint32_t> bad;
    EXPECT_TRUE(ReadDamaged(sector1, 0x800, &data, &bad));
    // The repaired read keeps the full length, so the sectors behind the bad one stay at their
    // places.
    ASSERT_EQ(data.size(), expected.size());
    EXPECT_EQ(bad, std::vector<uint32_t>{1});
    EXPECT_EQ(data.substr(0, 4096), expected.substr(0, 4096));
    // Sector 1 covers bytes 4096 to 8191. What the handler puts there is left open; only the bytes
    // before and after must match.
    EXPECT_EQ(data.substr(8192), expected.substr(8192));

    // A checksum entry of 0 leaves its sector unchecked: sector 1 of this
    // stored file reads with the changed byte, sector 0 does not read.
    const std::string stored = ExpectedFile("kinds", "Data\\stored-sums.bin");
    const Damage unchecked{"unchecked", "Data\\stored-sums.bin", [](uint8_t* p) { p[Word(p, 1) + 7] ^= 0x01; },
                           nullptr};
    ASSERT_TRUE(ReadDamaged(unchecked, 0, &data));
    // The file is stored uncompressed, so stored byte 7 of sector 1 is byte 4103 of the file and
    // the flipped bit shows up there unchanged.
    EXPECT_EQ(uint8_t(data[4096 + 7]), uint8_t(stored[4096 + 7] ^ 0x01));
    const Damage checked{"checked", "Data\\stored-sums.bin", [](uint8_t* p) { p[Word(p, 0) + 7] ^= 0x01; }, nullptr};
    EXPECT_FALSE(ReadDamaged(checked, 0));
}

TEST(QuarrySectorRead, RepairListsASectorEachTimeItIsRead)
{
    OpenedArchive original("kinds");
    uint64_t position = 0;
    {
        OpenedFile file(original.handle(), "Data\\sums.bin");
        position = QFileGetFileOffset(file.handle);
    }
    std::vector<uint8_t> bytes = ArchiveBytes("kinds");
    uint8_t* p = bytes.data() + position;
    // Word 2 is the offset of sector 2, so this changes the second stored byte of that sector.
    p[Word(p, 2) + 1] ^= 0x10;
    QpkTest::MemoryArchive archive(bytes);
    OpenedFile file(archive.handle(), "Data\\sums.bin", 0x800);
    ASSERT_EQ(file.kind, 1);
    bool ok = false;
    ReadRange(file.handle, 8200, 10, ok);
    EXPECT_TRUE(ok);
    // The first read wanted 10 bytes and went through the buffer. This one wants all of sector 2,
    // bytes 8192 to 12287, which is decoded directly, so the sector is checked a second time.
    ReadRange(file.handle, 8192, 4096, ok);
    EXPECT_TRUE(ok);
    std::vector<uint32_t> bad;
    EXPECT_TRUE(QFileGetBadSectors(file.handle, bad));
    // The list keeps duplicates, one entry for each decode, and is not a set of sectors.
    EXPECT_EQ(bad, (std::vector<uint32_t>{2, 2}));
}

}  // namespace
}  // namespace Corvalde::Quarry
