// The verified-write layer, driven directly below the alignment unit of a
// 0x84 disk unit, and a disk that returns other bytes than were written.
#include <gtest/gtest.h>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Hash.h"
#include "IOLayers.h"
#include "IOTestSupport.h"
#include "Quarry/QFile.h"
#include "Support/FaultLayer.h"

namespace {

using QuarryTest::ScratchFolder;
using Corvalde::Test::FaultLayer;
// Positions and sizes below are given in terms of this constant, so the tests follow the layer's
// block size if it changes.
constexpr uint32_t kBlock = IOVerifyUnit::kBlockSize;

// Writes through the verified-write layer, below the alignment unit.
bool WriteBelowAlign(QFileHandle* handle, const std::vector<unsigned char>& data, uint64_t position)
{
    IOUnit* unit = QFileGetUnit(handle);
    // Starting at stack->lower skips the unit's top layer, so position and size reach the
    // verified-write layer just as the test gives them. The handle's own unit is still passed
    // along as the one written to.
    return IOUnitForwardWrite(unit->stack->lower, unit, data.data(), position, static_cast<uint32_t>(data.size()));
}

TEST(QuarryVerifiedWrite, OpenTakesTheFileSizeAndStartsWithNoBlocks)
{
    ScratchFolder folder;
    for (std::size_t size : {std::size_t(0), std::size_t(12345)}) {
        const std::string path = folder.File("open" + std::to_string(size));
        QuarryTest::WriteFile(path, QuarryTest::Pattern(size, 1));
        QFileHandle* handle = nullptr;
        ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
        // The record belongs to the open unit. It may be read after each operation without being
        // fetched again, but not after QFileCloseFile.
        const IOVerifyUnit* record = QFileGetUnit(handle)->verify;
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->start, 0);
        EXPECT_EQ(record->blockSize, kBlock);
        EXPECT_EQ(record->end, static_cast<int64_t>(size));
        EXPECT_EQ(record->groupCount, 0u);
        // The size seen through the handle has to agree with the end that the record took at open.
        EXPECT_EQ(IOUnitGetSize(handle), static_cast<int64_t>(size));
        QFileCloseFile(handle);
    }
}

TEST(QuarryVerifiedWrite, WritesMustBeWholeBlocksUnlessTheyReachTheEnd)
{
    ScratchFolder folder;
    const std::string path = folder.File("rules");
    // Three whole blocks, so the end starts on a block boundary and blocks 0 to 2 are complete.
    QuarryTest::WriteFile(path, QuarryTest::Pattern(3 * kBlock, 1));
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
    const IOVerifyUnit* record = QFileGetUnit(handle)->verify;
    const auto half = QuarryTest::Pattern(kBlock / 2, 2);
    const auto whole = QuarryTest::Pattern(kBlock, 3);
    // Half a block from 0 stops well before the end at 3 * kBlock, so the rest of block 0 would be
    // left out of the write. It is refused.
    EXPECT_FALSE(WriteBelowAlign(handle, half, 0));          // short of the end
    EXPECT_FALSE(WriteBelowAlign(handle, whole, 100));       // off a boundary
    EXPECT_TRUE(WriteBelowAlign(handle, whole, kBlock));     // a whole block inside
    // The write starts at the old end and reaches beyond it, so half a block is allowed. The end
    // moves from 3 to 3.5 blocks.
    EXPECT_TRUE(WriteBelowAlign(handle, half, 3 * kBlock));  // at the end: grows
    EXPECT_EQ(record->end, int64_t(3) * kBlock + kBlock / 2);
    // Rewrites block 3, of which half exists so far, as a whole block. It ends at 4 * kBlock, past
    // the end at 3.5 blocks, so the file grows again.
    EXPECT_TRUE(WriteBelowAlign(handle, whole, 2 * kBlock + kBlock));  // past the end
    EXPECT_EQ(record->end, int64_t(4) * kBlock);
    uint32_t sum = 0;
    ASSERT_TRUE(record->GetChecksum(1, sum));
    // Block 1 was written from whole, and the later writes touched block 3 alone, so its stored
    // checksum must still be that of whole.
    EXPECT_EQ(sum, Corvalde::Hash::Adler32(whole.data(), whole.size(), 0));
    // Both blocks were written with success and so have been read back and compared. Neither may
    // still wait for its check.
    for (uint64_t block : {1u, 3u}) EXPECT_FALSE(record->IsPending(block));
    EXPECT_EQ(record->groupCount, 1u);

    // Set size forgets the blocks that no longer lie whole in the file.
    ASSERT_TRUE(IOUnitSetSize(handle, kBlock + 10));
    // Block 1 keeps 10 of its bytes and is no longer whole. Its entry stays in the table, so
    // GetChecksum still succeeds, but the sum has gone back to 0.
    EXPECT_EQ(record->end, int64_t(kBlock) + 10);
    ASSERT_TRUE(record->GetChecksum(1, sum));
    EXPECT_EQ(sum, 0u);
    EXPECT_TRUE(QFileCloseFile(handle));
    EXPECT_EQ(QuarryTest::ReadFile(path).size(), kBlock + 10u);
}

TEST(QuarryVerifiedWrite, TheTableGrowsByDoubling)
{
    ScratchFolder folder;
    const std::string path = folder.File("grow");
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
    const IOVerifyUnit* record = QFileGetUnit(handle)->verify;
    // Block 100 lies in group 3: the table doubles from 1 to 4 groups.
    ASSERT_TRUE(IOUnitSetSize(handle, uint64_t(100) * kBlock));
    // SetSize has put the end at 100 * kBlock, so these 10 bytes start on a boundary and reach
    // past the end. That makes a partial block acceptable here.
    ASSERT_TRUE(WriteBelowAlign(handle, QuarryTest::Pattern(10, 1), uint64_t(100) * kBlock));
    // Groups count from 0, so group 3 needs four of them: 1 doubles to 2, then to 4.
    EXPECT_EQ(record->groupCount, 4u);
    QFileCloseFile(handle);
}

TEST(QuarryVerifiedWrite, AFailedOpenLeavesNoDescriptorOpen)
{
    ScratchFolder folder;
    const std::string path = folder.File("leak");
    QuarryTest::WriteFile(path, QuarryTest::Pattern(100, 1));
    Corvalde::Test::FaultScope faults;
    // Taken before the open that is to fail, so an equal count afterwards shows that the disk
    // layer's descriptor was closed on the error path.
    const uint32_t before = QuarryTest::CountOpenDescriptors();
    // The disk layer's own query is the first; the second is the
    // verified-write layer's.
    FaultLayer::FailNth(Corvalde::File::kOpGetFileInfo, 2, 8, "leak");
    QFileHandle* handle = nullptr;
    EXPECT_FALSE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
    EXPECT_EQ(handle, nullptr);
    // A count of 2 proves that the open failed at the intended query. With 1 it would have stopped
    // in the disk layer, and the descriptor check below would test something else.
    EXPECT_EQ(FaultLayer::Count(Corvalde::File::kOpGetFileInfo), 2u);
    EXPECT_EQ(QuarryTest::CountOpenDescriptors(), before);
    // The same file opens once the disk answers again.
    FaultLayer::Reset();
    ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
    QFileCloseFile(handle);
}

TEST(QuarryVerifiedWrite, CountUnitsInRange)
{
    // The three results match the third field divided by the first, rounded up, plus 4: 0 gives 4,
    // 2 gives 5 and 8192 gives 6.
    EXPECT_EQ(CountUnitsInRange({4096, 0, 0}), 4u);
    EXPECT_EQ(CountUnitsInRange({4096, 4095, 2}), 5u);
    EXPECT_EQ(CountUnitsInRange({4096, uint64_t(1) << 40, 8192}), 6u);
}

// Sets up 40 MiB of known data and the path of a file that does not exist yet, so each test's
// first open creates it. The tests damage one read-back and then compare the start of the file
// with the data.
class QuarryVerifiedWriteFault : public testing::Test {
protected:
    static constexpr std::size_t kSize = 40u << 20;

    void SetUp() override { data_ = QuarryTest::Pattern(kSize, 11); }

    // Blocks 0 to 2 of the file hold what was written.
    void ExpectFirstBlocksWritten() const
    {
        const auto onDisk = QuarryTest::ReadFile(path_);
        // The size is asserted first because std::equal would otherwise run past the end of a
        // shorter file.
        ASSERT_GE(onDisk.size(), 3u * kBlock);
        EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.begin() + 3 * kBlock, data_.begin()));
    }

    ScratchFolder folder_;
    // Built from folder_, which therefore has to be declared before it: members are initialized in
    // the order of their declaration.
    std::string path_ = folder_.File("victim");
    std::vector<unsigned char> data_;
};

TEST_F(QuarryVerifiedWriteFault, ACorruptReadBackFailsTheWrite)
{
    Corvalde::Test::FaultScope faults;
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileOpenDiskIOUnit(path_.c_str(), 0x84, nullptr, 0, &handle));
    // The fourth read-back is block 3.
    FaultLayer::CorruptRead(Corvalde::File::kOpReadAt, 4, "victim");
    EXPECT_FALSE(IOUnitWriteAt(handle, data_.data(), 0, kSize));
    const IOVerifyUnit* record = QFileGetUnit(handle)->verify;
    // Read-backs go in block order, so blocks 0 to 2 passed before the damaged one. Block 3 did
    // not match and stays pending.
    EXPECT_FALSE(record->IsPending(2));
    EXPECT_TRUE(record->IsPending(3));
    // The fault is taken away before the close, so that whatever the close still does on the file
    // works with the real disk.
    FaultLayer::Reset();
    QFileCloseFile(handle);
    ExpectFirstBlocksWritten();
}

TEST_F(QuarryVerifiedWriteFault, SmallWritesReportTheFailureWhenFlushed)
{
    Corvalde::Test::FaultScope faults;
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileOpenDiskIOUnit(path_.c_str(), 0x84, nullptr, 0, &handle));
    FaultLayer::CorruptRead(Corvalde::File::kOpReadAt, 4, "victim");
    // 40 MiB in pieces of 64 KiB makes 640 writes. Each must report success although block 3 will
    // not verify: the error may come out no earlier than the flush.
    for (std::size_t at = 0; at < kSize; at += 65536) ASSERT_TRUE(QFileWriteFile(handle, data_.data() + at, 65536));
    EXPECT_FALSE(IOUnitFlush(handle));
    FaultLayer::Reset();
    QFileCloseFile(handle);
    ExpectFirstBlocksWritten();
}

}  // namespace
