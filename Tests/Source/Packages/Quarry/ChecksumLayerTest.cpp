// The checksum layer: digests of the bytes that pass, in order, and the
// final that stores them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "Corvalde/Sys/Hash.h"
#include "IOLayers.h"
#include "Quarry/Archive.h"
#include "Quarry/PatchLayers.h"
#include "Quarry/QFileRead.h"

namespace Corvalde::Quarry {
namespace {

// Sends bytes through the checksum layer, by writes to a memory unit and by reads of an archived
// file, and compares the resulting CRC32 and MD5 with digests computed in one pass over the same
// bytes. The write cases expect digests where the pieces cover the data from 0 on without a gap,
// and zeros otherwise. The archive case clears the stored digests, reads the file to its end,
// closes it and only then reads the block record back from the archive.
struct Digests {
    uint32_t crc;
    uint8_t md5[16];
};

Digests Expected(const std::vector<uint8_t>& data)
{
    Digests d{};
    d.crc = Hash::CRC32(data.data(), data.size(), 0);
    Hash::MD5::Compute(d.md5, data.data(), data.size());
    return d;
}

// A memory unit with the checksum layer: no archive, so both digests.
QFileHandle* ChecksumMemoryUnit(Util::Buffer<0, unsigned char>& buffer, uint64_t fileSize)
{
    IOUnit* unit = IOUnitAllocate(kIOLayerMemory | kIOLayerChecksum);
    if (unit == nullptr) return nullptr;
    IOParams params = IOMakeParams(kIOOpen, unit);
    params.buffer = &buffer;
    QFileHandle* handle = IOUnitOpen(unit, params);
    // The size is filled in by hand before the first write. The write test looks at the digests
    // while the unit is still open, so they have to be ready once the last byte has passed.
    if (handle != nullptr) handle->unit->record.fileSize = fileSize;
    return handle;
}

TEST(QuarryChecksumLayer, WritesInOrderGapsAndOverlaps)
{
    std::vector<uint8_t> data(10000);
    // i * 13 alone repeats every 256 bytes; i / 256 makes the blocks differ, so byte 0 is 0 and
    // byte 256 is 1. Swapped or repeated blocks therefore change the digests.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 256);
    const Digests want = Expected(data);
    struct Range {
        uint32_t at, count;
    };
    struct Case {
        const char* what;
        std::vector<Range> writes;
        bool digested;
    };
    // Bytes already digested must not count twice. In the overlapping case the first write ends at
    // 5000 and the second covers 2000 to 6000, so only its last 1000 bytes are new. In the gap
    // case bytes 3000 to 3999 never arrive.
    const Case cases[] = {
        {"one write", {{0, 10000}}, true},
        {"three pieces in order", {{0, 3000}, {3000, 3000}, {6000, 4000}}, true},
        {"overlapping pieces", {{0, 5000}, {2000, 4000}, {6000, 4000}}, true},
        {"a piece written again", {{0, 5000}, {0, 5000}, {5000, 5000}}, true},
        {"a gap", {{0, 3000}, {4000, 6000}}, false},
        {"out of order", {{5000, 5000}, {0, 5000}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Util::Buffer<0, unsigned char> buffer;
        buffer.Allocate(data.size());
        QFileHandle* file = ChecksumMemoryUnit(buffer, data.size());
        ASSERT_NE(file, nullptr);
        for (const Range& r : c.writes) ASSERT_TRUE(IOUnitWriteAt(file, data.data() + r.at, r.at, r.count));
        // This refers to the record inside the open unit, so the comparisons must come before the
        // file is closed.
        const BlockRecord& record = file->unit->record;
        if (c.digested) {
            EXPECT_EQ(record.crc32, want.crc);
            EXPECT_EQ(std::memcmp(record.md5, want.md5, 16), 0);
        } else {
            EXPECT_EQ(record.crc32, 0u);
            // The OR of three sampled bytes is zero only if each of them is zero.
            EXPECT_EQ(record.md5[0] | record.md5[7] | record.md5[15], 0);
        }
        QFileCloseFile(file);
    }
}

TEST(QuarryChecksumLayer, FinalStoresTheRecordOfAnArchivedFile)
{
    QpkTest::TestArchive plan;
    std::string content(5000, 'a');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    plan.files = {{"file.txt", content}};
    QpkTest::MemoryArchive archive(plan.Build());
    ASSERT_TRUE(archive.opened());
    Archive* a = archive.Loaded();
    const int64_t index = a->FindBlockIndex("file.txt", 8);
    ASSERT_GE(index, 0);
    const std::vector<uint8_t> bytes(content.begin(), content.end());
    const Digests want = Expected(bytes);

    // Bit 0x1 asks for the CRC32 and bit 0x4 for the MD5; 0x5 asks for both.
    for (uint32_t flags : {0x1u, 0x4u, 0x5u}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(QFileSetChecksumFlags(archive.handle(), flags));
        BlockRecord entry{};
        ASSERT_TRUE(a->ReadBlockRecord(uint32_t(index), entry));
        // Clearing both digests in the archive's table proves that a value found later was stored
        // in this round, not by the builder or an earlier round.
        entry.crc32 = 0;
        std::memset(entry.md5, 0, 16);
        ASSERT_TRUE(SetBlockRecord(a, uint32_t(index), entry));

        IOUnit* unit = IOUnitAllocate(kIOLayerArchived | kIOLayerChecksum);
        ASSERT_NE(unit, nullptr);
        unit->archive = GetArchivePtr(archive.handle(), true);
        IOParams params = IOMakeParams(kIOOpen, unit);
        params.path = "file.txt";
        params.entry = &entry;
        params.index = int32_t(index);
        QFileHandle* file = IOUnitOpen(unit, params);
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> out(content.size());
        uint32_t got = 0;
        // The two reads, 2000 and 3000 bytes, cover the 5000-byte file in order, so the digest
        // state has to carry over from one call to the next.
        ASSERT_TRUE(QFileReadFile(file, out.data(), 2000, &got));
        ASSERT_TRUE(QFileReadFile(file, out.data() + 2000, 3000, &got));
        EXPECT_EQ(out, bytes);
        QFileCloseFile(file);

        BlockRecord stored{};
        ASSERT_TRUE(a->ReadBlockRecord(uint32_t(index), stored));
        // A digest that was not asked for must still be the zero written before the read.
        EXPECT_EQ(stored.crc32, (flags & 0x1) ? want.crc : 0u);
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(stored.md5, (flags & 0x4) ? want.md5 : zero, 16), 0);
    }
}

}  // namespace
}  // namespace Corvalde::Quarry
