// The alignment unit over the verified-write layer and a disk file,
// checked against a plain byte vector that models the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/FileStack.h"
#include "IOLayers.h"
#include "IOTestSupport.h"
#include "Quarry/QFile.h"
#include "Support/FaultLayer.h"

namespace {

using QuarryTest::ScratchFolder;
constexpr uint64_t kBlock = IOAlignUnit::kBlockSize;

// Opens path for reading and writing with the alignment unit in its stack, and makes the file when
// it is absent, as the last test relies on. The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value; the handle is null if the open failed.
QFileHandle* OpenAligned(const std::string& path)
{
    QFileHandle* handle = nullptr;
    EXPECT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x84, nullptr, 0, &handle));
    return handle;
}

// Reads up to count bytes and cuts the result to what was moved. An empty result alone is
// ambiguous: at the exact end of the stream ok is true, beyond it ok is false, so callers must
// look at both.
std::vector<unsigned char> ReadUnit(QFileHandle* handle, uint64_t position, uint32_t count, bool& ok)
{
    std::vector<unsigned char> out(count);
    uint32_t moved = 0;
    ok = IOUnitReadAt(handle, out.data(), position, count, &moved);
    out.resize(moved);
    return out;
}

class Model {
public:
    std::vector<unsigned char> bytes;

    // A write past the end fills the gap with zeros, as the stream must: with 100 bytes held, 10
    // bytes at 150 grow the vector to 160 and leave 100 to 149 zero.
    void Write(uint64_t position, const unsigned char* data, std::size_t count)
    {
        if (position + count > bytes.size()) bytes.resize(position + count, 0);
        std::copy(data, data + count, bytes.begin() + static_cast<std::ptrdiff_t>(position));
    }
    // Clips the range at the end of the stream. position must not exceed the size, or the iterator
    // range would run backwards; the caller tests for that first.
    std::vector<unsigned char> Read(uint64_t position, uint32_t count) const
    {
        const uint64_t stop = std::min<uint64_t>(bytes.size(), position + count);
        return {bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.begin() + static_cast<std::ptrdiff_t>(stop)};
    }
};

// A position near one of the block boundaries (or anywhere, now and then).
uint64_t NearBoundary(std::mt19937& random, uint64_t limit)
{
    // limit must not be 0 here. The result of this branch stays below limit, while the boundary
    // branch can also return limit itself.
    if (random() % 4 == 0) return random() % limit;
    const uint64_t boundary = kBlock * (random() % (limit / kBlock + 1));
    // From -100 to 100. The sum is kept signed because boundary 0 with a negative shift would wrap
    // to a huge unsigned value; the clamp then turns it into 0. At the other end, a limit of
    // kBlock + 10 turns boundary kBlock with shift 50 into kBlock + 10.
    const int64_t shift = static_cast<int64_t>(random() % 201) - 100;
    const int64_t at = static_cast<int64_t>(boundary) + shift;
    return static_cast<uint64_t>(std::clamp<int64_t>(at, 0, static_cast<int64_t>(limit)));
}

// Half of the counts are below 200, zero included. The others lie within 50 bytes of one block or
// of two blocks, or below half a block, so that ranges cover part of a block, a whole one, or run
// across several.
uint32_t SomeCount(std::mt19937& random)
{
    switch (random() % 6) {
    case 0: return static_cast<uint32_t>(kBlock + random() % 101) - 50;
    case 1: return static_cast<uint32_t>(2 * kBlock + random() % 101) - 50;
    case 2: return static_cast<uint32_t>(random() % (kBlock / 2));
    default: return static_cast<uint32_t>(random() % 200);
    }
}

TEST(QuarryAlignUnit, RandomMixMatchesAModel)
{
    ScratchFolder folder;
    for (uint64_t initial : {kBlock - 50, kBlock, kBlock + 50}) {
        SCOPED_TRACE(testing::Message() << "initial size " << initial);
        const std::string path = folder.File("model");
        Model model;
        model.bytes = QuarryTest::Pattern(initial, 1);
        QuarryTest::WriteFile(path, model.bytes);
        QFileHandle* handle = OpenAligned(path);
        ASSERT_NE(handle, nullptr);
        // Seeded with the initial size, so a failing step number found in the trace comes up again
        // with the same operations on the next run.
        std::mt19937 random(static_cast<uint32_t>(initial));
        const uint64_t limit = 4 * kBlock + 100;
        for (int step = 0; step < 90; ++step) {
            SCOPED_TRACE(step);
            // Of 20 values, 8 read, 8 write, 2 set the size, 1 drops the caches and 1 flushes.
            const uint32_t what = random() % 20;
            if (what < 8) {
                // Up to 60 bytes past the end, so that some reads start outside the stream. A
                // start exactly at the end still counts as inside and gives no bytes.
                const uint64_t at = NearBoundary(random, std::min<uint64_t>(limit, model.bytes.size() + 60));
                const uint32_t count = SomeCount(random);
                bool ok = false;
                const auto got = ReadUnit(handle, at, count, ok);
                if (at > model.bytes.size()) {
                    EXPECT_FALSE(ok);
                } else {
                    ASSERT_TRUE(ok);
                    ASSERT_TRUE(got == model.Read(at, count));
                }
            } else if (what < 16) {
                // Starting up to 100 bytes past the end makes the unit fill gaps. limit bounds
                // only the start: a count of two blocks and 50 bytes can still carry the stream
                // beyond it.
                const uint64_t at = NearBoundary(random, std::min<uint64_t>(limit, model.bytes.size() + 100));
                const auto data = QuarryTest::Pattern(SomeCount(random), static_cast<uint32_t>(step) + 7);
                ASSERT_TRUE(IOUnitWriteAt(handle, data.data(), at, static_cast<uint32_t>(data.size())));
                model.Write(at, data.data(), data.size());
            } else if (what < 18) {
                const uint64_t size = NearBoundary(random, limit);
                ASSERT_TRUE(IOUnitSetSize(handle, size));
                model.bytes.resize(size, 0);
            } else if (what < 19) {
                // Unwritten data is lost: the stream is what lies on disk.
                IOUnitDropCaches(handle);
                // The model cannot tell which blocks had reached the disk by now, so it takes over
                // the file's contents. The size check below then also expects the unit's size to
                // fall back to that of the file.
                model.bytes = QuarryTest::ReadFile(path);
            } else {
                ASSERT_TRUE(IOUnitFlush(handle));
            }
            ASSERT_EQ(IOUnitGetSize(handle), static_cast<int64_t>(model.bytes.size()));
        }
        // Closing writes out what is still cached, so the file can be compared only after this.
        EXPECT_TRUE(QFileCloseFile(handle));
        const auto onDisk = QuarryTest::ReadFile(path);
        // Sizes first: the three-iterator mismatch below reads as many model bytes as the file
        // has. A failure there prints the offset of the first differing byte.
        ASSERT_EQ(onDisk.size(), model.bytes.size());
        const auto mismatch = std::mismatch(onDisk.begin(), onDisk.end(), model.bytes.begin());
        EXPECT_EQ(mismatch.first - onDisk.begin(), static_cast<std::ptrdiff_t>(onDisk.size()));
    }
}

TEST(QuarryAlignUnit, ReadAfterWriteAtTheEndSeesTheNewBytes)
{
    ScratchFolder folder;
    const std::string path = folder.File("tail");
    auto original = QuarryTest::Pattern(kBlock, 2);
    QuarryTest::WriteFile(path, original);
    QFileHandle* handle = OpenAligned(path);
    const auto tail = QuarryTest::Pattern(100, 3);
    // Starts exactly at the old end, which is also a block boundary, so the new bytes belong to a
    // block of which the file holds nothing yet.
    ASSERT_TRUE(IOUnitWriteAt(handle, tail.data(), kBlock, 100));
    bool ok = false;
    EXPECT_EQ(ReadUnit(handle, kBlock, 100, ok), tail);
    EXPECT_TRUE(ok);
    // Across the boundary: 50 bytes of block 0, then the new tail.
    auto expected = std::vector<unsigned char>(original.end() - 50, original.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(ReadUnit(handle, kBlock - 50, 150, ok), expected);
    QFileCloseFile(handle);
    original.insert(original.end(), tail.begin(), tail.end());
    EXPECT_TRUE(QuarryTest::ReadFile(path) == original);
}

TEST(QuarryAlignUnit, ReadsOutsideTheStream)
{
    ScratchFolder folder;
    const std::string path = folder.File("ends");
    QuarryTest::WriteFile(path, QuarryTest::Pattern(kBlock + 50, 4));
    QFileHandle* handle = OpenAligned(path);
    bool ok = false;
    EXPECT_TRUE(ReadUnit(handle, kBlock + 50, 10, ok).empty());
    EXPECT_TRUE(ok);
    // Emptied so that the record examined below can only come from the failing read.
    Corvalde::Error::SetChain(nullptr);
    EXPECT_TRUE(ReadUnit(handle, kBlock + 51, 10, ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(Corvalde::File::GetLastError(), IOAlignUnit::kRangeError);
    ASSERT_NE(Corvalde::Error::GetChain(), nullptr);
    EXPECT_STREQ(Corvalde::Error::GetChain()->text, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Corvalde::Error::GetChain()->module, 1u);
    QFileCloseFile(handle);
}

TEST(QuarryAlignUnit, DroppingCachesDiscardsUnwrittenData)
{
    ScratchFolder folder;
    const std::string path = folder.File("drop");
    const auto original = QuarryTest::Pattern(100, 5);
    QuarryTest::WriteFile(path, original);
    QFileHandle* handle = OpenAligned(path);
    // Stays in the unit's cache. The drop has to forget it for good: neither the next read nor the
    // close may bring it back, hence the check of the file at the end.
    ASSERT_TRUE(IOUnitWriteAt(handle, "0123456789", 10, 10));
    IOUnitDropCaches(handle);
    bool ok = false;
    EXPECT_EQ(ReadUnit(handle, 0, 100, ok), original);
    QFileCloseFile(handle);
    EXPECT_EQ(QuarryTest::ReadFile(path), original);
}

TEST(QuarryAlignUnit, SmallWritesReachTheDiskAsWholeBlocks)
{
    ScratchFolder folder;
    const std::string path = folder.File("pieces");
    Corvalde::Test::FaultScope faults;
    const auto data = QuarryTest::Pattern(40 << 20, 6);
    QFileHandle* handle = OpenAligned(path);
    // Zeroes the counters after the open, so that they cover the writes and the close alone.
    Corvalde::Test::FaultLayer::Reset();
    for (std::size_t at = 0; at < data.size(); at += 4096)
        ASSERT_TRUE(QFileWriteFile(handle, data.data() + at, 4096));
    EXPECT_EQ(Corvalde::Test::FaultLayer::Count(Corvalde::File::kOpWriteAt), 0u);  // all still cached
    EXPECT_TRUE(QFileCloseFile(handle));
    // Two 16 MiB blocks and the 8 MiB tail, each read back in 1 MiB blocks.
    EXPECT_EQ(Corvalde::Test::FaultLayer::Count(Corvalde::File::kOpWriteAt), 3u);
    // 16 + 16 + 8 reads. The check of the written blocks accounts for all 40, so no block was read
    // from the new file before it was filled.
    EXPECT_EQ(Corvalde::Test::FaultLayer::Count(Corvalde::File::kOpReadAt), 40u);
    EXPECT_TRUE(QuarryTest::ReadFile(path) == data);
}

}  // namespace
