// The IO stack: how layers are chained per selector, unit lifetime, the
// disk and memory units and the unit position.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>

#include "Corvalde/Sys/Memory.h"
#include "IOLayers.h"
#include "IOTestSupport.h"
#include "Quarry/LastError.h"
#include "Quarry/QFile.h"

namespace {

using QuarryTest::ScratchFolder;
using System_Quarry::IOStackManager;

// The operation code is not itself an index into the table; IOEntryOf turns it into one.
IOEntry Entry(const IOLayer* layer, uint32_t code) { return layer->entries[IOEntryOf(code)]; }

// The entry of one operation in every record of a stack, top first (the
// template's copy at the bottom).
std::vector<IOEntry> Chain(const IOLayer* top, uint32_t code)
{
    std::vector<IOEntry> chain;
    for (const IOLayer* record = top; record != nullptr; record = record->lower) chain.push_back(Entry(record, code));
    return chain;
}

// A record whose layer lacks an operation holds the entry of the next layer below that has it, and
// the records below shift up in the same way, ending in null. A layer can therefore call the
// record directly beneath it. For a read through 0x1C1 the verified-write record holds the disk's
// read, the empty layer's record holds the template's failure, and the last two hold nothing.
TEST(QuarryIOStack, EachOperationReachesTheNextLayerThatImplementsIt)
{
    const IOEntry diskRead = Entry(&kIODiskLayer, kIORead);
    const IOEntry diskWrite = Entry(&kIODiskLayer, kIOWrite);
    // The lock layer's read entry is also expected for dropping caches, so one function serves
    // both operations.
    const IOEntry lockRead = Entry(&kIOLockLayer, kIORead);
    // Likewise the template's read entry stands for its writes and cache drops in the table.
    const IOEntry fail = Entry(&kIOTemplateLayer, kIORead);
    struct Case {
        uint32_t selector;
        // What the top record must report, which can be less than the selector: 0xC1 gives 0x1 and
        // 0x1C1 gives 0x181. Bit 0x40 is missing from both although the empty layer has a record
        // in the chain.
        uint32_t bits;
        uint32_t code;
        std::vector<IOEntry> chain;  // the entry of each record, top first
    };
    const Case cases[] = {
        {0x1, 0x1, kIORead, {diskRead, fail}},
        {0x1, 0x1, kIODropCaches, {fail, nullptr}},
        {0x11, 0x11, kIORead, {lockRead, diskRead, fail}},
        {0x11, 0x11, kIODropCaches, {lockRead, fail, nullptr}},
        // The empty layer takes every entry from the disk layer; 0x80 alone adds nothing.
        {0xC1, 0x1, kIORead, {diskRead, fail, nullptr}},
        {0xC1, 0x1, kIOWrite, {diskWrite, fail, nullptr}},
        // Alignment unit over the verified-write layer over the empty layer over the disk.
        {0x1C1, 0x181, kIORead, {&IOAlignUnit::Read, diskRead, fail, nullptr, nullptr}},
        {0x1C1, 0x181, kIOWrite, {&IOAlignUnit::Write, &IOVerifyUnit::Write, diskWrite, fail, nullptr}},
        {0x1C1, 0x181, kIODropCaches, {&IOAlignUnit::DropCaches, fail, nullptr, nullptr, nullptr}},
        {0x80, 0x0, kIORead, {fail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "selector 0x" << std::hex << c.selector << " code " << std::dec << c.code);
        IOLayer* top = IOStackManager::GetStack(c.selector);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->bits, c.bits);
        EXPECT_EQ(Chain(top, c.code), c.chain);
        // A second request returns the same stack rather than building another.
        EXPECT_EQ(IOStackManager::GetStack(c.selector), top);
    }
}

TEST(QuarryIOStack, UnitsWorkThroughEverySelectorOverADiskFile)
{
    ScratchFolder folder;
    const auto data = QuarryTest::Pattern(5000, 3);
    for (uint32_t selector : {0x1u, 0x11u, 0xC1u, 0x1C1u}) {
        SCOPED_TRACE(testing::Message() << "selector 0x" << std::hex << selector);
        // One file per selector, so that each pass starts without the contents of the pass before.
        const std::string path = folder.File("unit" + std::to_string(selector));
        IOUnit* unit = IOUnitAllocate(selector);
        ASSERT_NE(unit, nullptr);
        IOParams open{};
        open.path = path.c_str();
        open.flags = 0x407;
        open.index = -1;
        QFileHandle* handle = IOUnitOpen(unit, open);
        ASSERT_NE(handle, nullptr);
        // The unit keeps the selector as it was asked for, 0xC1 included, not the reduced bits of
        // its stack.
        EXPECT_EQ(IOUnitGetSelector(handle), selector);
        EXPECT_STREQ(IOUnitGetName(handle), path.c_str());
        EXPECT_NE(IOUnitGetCoreFile(handle), nullptr);
        // Leaves a gap of 100 bytes in front, so the size becomes 5100. With the alignment unit on
        // top this size has to count bytes that may still be cached.
        EXPECT_TRUE(IOUnitWriteAt(handle, data.data(), 100, static_cast<uint32_t>(data.size())));
        EXPECT_EQ(IOUnitGetSize(handle), 5100);
        std::vector<unsigned char> back(6000);
        uint32_t moved = 0;
        // Asks for 1000 bytes more than there are. A read that starts inside the stream and runs
        // past its end succeeds and reports the shorter count.
        EXPECT_TRUE(IOUnitReadAt(handle, back.data(), 100, 6000, &moved));
        EXPECT_EQ(moved, 5000u);
        back.resize(moved);
        EXPECT_EQ(back, data);
        EXPECT_TRUE(IOUnitSetSize(handle, 200));
        EXPECT_EQ(IOUnitGetSize(handle), 200);
        EXPECT_TRUE(IOUnitFlush(handle));
        EXPECT_TRUE(QFileCloseFile(handle));
        // Looked at after the close, when every stack must have brought the cut to 200 bytes to
        // the disk.
        EXPECT_EQ(QuarryTest::ReadFile(path).size(), 200u);
    }
}

TEST(QuarryIOStack, AStackWithoutLayersFailsEveryOperation)
{
    ScratchFolder folder;
    const std::string path = folder.File("none");
    // Selector 0x80 gives the template's record alone, so the open runs into its failing entry and
    // no file may appear.
    IOUnit* unit = IOUnitAllocate(0x80);
    ASSERT_NE(unit, nullptr);
    IOParams open{};
    open.path = path.c_str();
    open.flags = 0x407;
    EXPECT_EQ(IOUnitOpen(unit, open), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(QuarryIOStack, TwoThreadsBuildingOneSelectorLeaveOneStack)
{
    // Selectors no other test asks for, so that each one is new here.
    for (uint32_t selector : {0x54u, 0x44u, 0x50u, 0x5Cu}) {
        // Releases both threads together, which makes it likely that both find the selector
        // missing and start to build. Each stores its result in its own slot, and the slots are
        // read only after the joins.
        std::latch start(2);
        IOLayer* tops[2] = {};
        auto build = [&](int k) {
            start.arrive_and_wait();
            tops[k] = IOStackManager::GetStack(selector);
        };
        std::thread a(build, 0), b(build, 1);
        a.join();
        b.join();
        EXPECT_NE(tops[0], nullptr);
        EXPECT_EQ(tops[0], tops[1]);
        // Equal pointers are not enough: a second stack built by the slower thread must not stay
        // registered either.
        EXPECT_EQ(IOStackManager::CountStacks(selector), 1u);
    }
}

TEST(QuarryIOStack, MemoryUnitEndRules)
{
    Corvalde::Util::Buffer<0, unsigned char> bytes;
    bytes.Allocate(10);
    for (uint32_t k = 0; k < 10; ++k) bytes.data[k] = static_cast<unsigned char>(k);
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&handle, &bytes));
    EXPECT_EQ(IOUnitGetSelector(handle), 4u);
    EXPECT_EQ(IOUnitGetSize(handle), 10);
    unsigned char out[16] = {};
    // Set to a value no read here gives, so that the call has to store the count itself.
    uint32_t moved = 99;
    // Only 10 - 6 = 4 bytes are left. A start at 10, the end, succeeds with 0 bytes, and one at 11
    // fails.
    EXPECT_TRUE(IOUnitReadAt(handle, out, 6, 16, &moved));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(out[0], 6);
    EXPECT_TRUE(IOUnitReadAt(handle, out, 10, 1, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_FALSE(IOUnitReadAt(handle, out, 11, 1, &moved));
    // Writes grow the caller's buffer, keeping what it held.
    const unsigned char more[4] = {0xA, 0xB, 0xC, 0xD};
    // Ends at 12 + 4 = 16, which becomes the new size; offsets 10 and 11 are a gap that nobody
    // wrote.
    EXPECT_TRUE(IOUnitWriteAt(handle, more, 12, 4));
    ASSERT_EQ(bytes.size, 16u);
    EXPECT_EQ(bytes.data[9], 9);
    EXPECT_EQ(bytes.data[15], 0xD);
    // Nothing beyond 32 bits.
    EXPECT_FALSE(IOUnitWriteAt(handle, more, 0xFFFFFFFEull, 4));
    // Cut to 32 bits this size would be 0 and would empty the buffer, and the write above would
    // end at 2. Both have to be refused before any such cut.
    EXPECT_FALSE(IOUnitSetSize(handle, 0x100000000ull));
    EXPECT_TRUE(IOUnitSetSize(handle, 3));
    EXPECT_EQ(bytes.size, 3u);
    EXPECT_FALSE(IOUnitFlush(handle));  // the memory layer has no flush
    QFileCloseFile(handle);
    EXPECT_EQ(bytes.size, 3u);  // the caller's buffer stays

    // Without a buffer the unit has 32768 zero bytes of its own.
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&handle, nullptr));
    EXPECT_EQ(IOUnitGetSize(handle), 32768);
    // 32768 - 32760 leaves 8 bytes to read.
    EXPECT_TRUE(IOUnitReadAt(handle, out, 32760, 16, &moved));
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(out[7], 0);
    QFileCloseFile(handle);
}

TEST(QuarryIOStack, MemoryUnitGrowthReadsAsZeros)
{
    // Leave a freed block of the size growth asks for, full of 0xAB, for
    // the allocator to hand out again.
    auto soil = [](std::size_t size) {
        void* block = Corvalde::Memory::Allocate(size, 0, __FILE__, __LINE__, nullptr);
        std::memset(block, 0xAB, size);
        Corvalde::Memory::Free(block);
    };
    Corvalde::Util::Buffer<0, unsigned char> bytes;
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&handle, &bytes));
    // Starts from an empty stream, so that the gap before the write at 199 is new memory
    // throughout.
    ASSERT_TRUE(IOUnitSetSize(handle, 0));
    const unsigned char last = 0x5A;
    // 200 is the size the next write grows the buffer to, 199 + 1; the 400 further down is
    // likewise the new total, not the increase.
    soil(200);
    ASSERT_TRUE(IOUnitWriteAt(handle, &last, 199, 1));  // a gap of 199 bytes
    soil(400);
    ASSERT_TRUE(IOUnitSetSize(handle, 400));  // 200 more by set size
    // Filled with 1, so that a byte the read leaves alone differs from the expected zeros as well
    // as from 0xAB.
    std::vector<unsigned char> back(400, 1);
    uint32_t moved = 0;
    ASSERT_TRUE(IOUnitReadAt(handle, back.data(), 0, 400, &moved));
    ASSERT_EQ(moved, 400u);
    std::vector<unsigned char> expected(400, 0);
    expected[199] = last;
    EXPECT_EQ(back, expected);
    QFileCloseFile(handle);
}

TEST(QuarryIOStack, TheLockLayerSerialisesAUnitSharedByThreads)
{
    IOUnit* unit = IOUnitAllocate(kIOLayerMemory | kIOLayerLock);
    ASSERT_NE(unit, nullptr);
    IOParams open{};
    QFileHandle* handle = IOUnitOpen(unit, open);
    ASSERT_NE(handle, nullptr);
    // Drops whatever size the unit opened with: the final size has to come from the writes alone.
    ASSERT_TRUE(IOUnitSetSize(handle, 0));
    // Every write grows the buffer, which moves it: unserialised, the
    // threads would write into freed memory.
    constexpr uint32_t kWrites = 2000;
    std::latch start(2);
    auto writer = [&](unsigned char value, uint64_t first) {
        start.arrive_and_wait();
        // One thread takes the even offsets and the other the odd ones, so no byte is written
        // twice. If one thread runs ahead, its growth leaves zeros that the other fills in later.
        for (uint32_t k = 0; k < kWrites; ++k) EXPECT_TRUE(IOUnitWriteAt(handle, &value, first + 2 * k, 1));
    };
    std::thread a(writer, 'a', 0), b(writer, 'b', 1);
    a.join();
    b.join();
    // The last write of b lands at 1 + 2 * 1999 = 3999, which makes 4000 bytes. A lost write would
    // leave something other than its letter in the loop below.
    EXPECT_EQ(IOUnitGetSize(handle), 2 * kWrites);
    std::vector<unsigned char> back(2 * kWrites);
    uint32_t moved = 0;
    EXPECT_TRUE(IOUnitReadAt(handle, back.data(), 0, 2 * kWrites, &moved));
    for (uint32_t k = 0; k < 2 * kWrites; ++k) ASSERT_EQ(back[k], k % 2 == 0 ? 'a' : 'b') << k;
    QFileCloseFile(handle);
}

// A null handle and a handle without a unit must behave alike. Reads and writes fail, while flush
// and set size report success because there is nothing to do; sizes come back as -1, and as
// 0xFFFFFFFF in the 32-bit form.
TEST(QuarryIOStack, EmptyHandlesGiveFixedResults)
{
    QFileHandle empty{nullptr};
    for (QFileHandle* handle : {static_cast<QFileHandle*>(nullptr), &empty}) {
        unsigned char byte = 0;
        // Not 0 beforehand, so the failing read is seen to clear it.
        uint32_t moved = 5;
        EXPECT_FALSE(IOUnitReadAt(handle, &byte, 0, 1, &moved));
        EXPECT_EQ(moved, 0u);
        EXPECT_FALSE(IOUnitWriteAt(handle, &byte, 0, 1));
        EXPECT_FALSE(QFileWriteFile(handle, &byte, 1));
        EXPECT_TRUE(IOUnitFlush(handle));
        EXPECT_EQ(IOUnitGetSize(handle), -1);
        EXPECT_EQ(QFileGetFileSize32(handle), 0xFFFFFFFFu);
        EXPECT_TRUE(IOUnitSetSize(handle, 5));
        EXPECT_EQ(QFileSetFilePointer(handle, 7, nullptr, 0), 7);
        EXPECT_STREQ(IOUnitGetName(handle), "");
        EXPECT_EQ(IOUnitGetStoredSize(handle), -1);
        EXPECT_EQ(IOUnitBlockRecord(handle), nullptr);
        EXPECT_EQ(IOUnitGetCoreFile(handle), nullptr);
        IOUnitDropCaches(handle);
    }
    EXPECT_TRUE(QFileCloseFile(nullptr));
}

TEST(QuarryIOStack, FilePointerReachesBeyondTwoGiB)
{
    ScratchFolder folder;
    const std::string path = folder.File("sparse");
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0x4, nullptr, 0, &handle));
    // The first position that a signed 32-bit number cannot hold.
    const int64_t twoGiB = int64_t(1) << 31;
    EXPECT_EQ(QFileSetFilePointer(handle, twoGiB, nullptr, 0), twoGiB);
    EXPECT_TRUE(QFileWriteFile(handle, "abcd", 4));
    EXPECT_EQ(QFileGetFileSize(handle), twoGiB + 4);
    // Method 2 counts from the end, method 1 from the current position and method 0 from the
    // start. The position after the next line is 2147483648 + 4 + 4294967296 = 6442450948, far
    // past the end, so the write there leaves a hole.
    EXPECT_EQ(QFileSetFilePointer(handle, 0, nullptr, 2), twoGiB + 4);
    EXPECT_EQ(QFileSetFilePointer(handle, int64_t(1) << 32, nullptr, 1), twoGiB + 4 + (int64_t(1) << 32));
    EXPECT_TRUE(QFileWriteFile(handle, "efgh", 4));
    char back[8] = {};
    uint32_t moved = 0;
    EXPECT_TRUE(IOUnitReadAt(handle, back, uint64_t(twoGiB) + 4 + (uint64_t(1) << 32), 4, &moved));
    EXPECT_EQ(std::string(back, moved), "efgh");
    EXPECT_TRUE(IOUnitReadAt(handle, back, uint64_t(twoGiB), 4, &moved));
    EXPECT_EQ(std::string(back, moved), "abcd");
    // Below 0 sets 0 and returns 0; an unknown method counts from 0.
    EXPECT_EQ(QFileSetFilePointer(handle, -(int64_t(1) << 40), nullptr, 1), 0);
    // Moving on by 12 gives 12, which shows that the call before stored position 0 and did not
    // just return it.
    EXPECT_EQ(QFileSetFilePointer(handle, 12, nullptr, 1), 12);
    // The position is 12 at this point; a result of 5 and not 17 shows that method 9 ignores it.
    EXPECT_EQ(QFileSetFilePointer(handle, 5, nullptr, 9), 5);
    QFileCloseFile(handle);
}

TEST(QuarryIOStack, DiskUnitConstructors)
{
    ScratchFolder folder;
    const std::string path = folder.File("a.bin");
    const std::string other = folder.File("b.bin");
    // Any non-null value will do: it is not used as a handle, and the failed open has to replace
    // it with null.
    QFileHandle* handle = reinterpret_cast<QFileHandle*>(1);
    EXPECT_FALSE(QFileOpenDiskIOUnit(path.c_str(), 0, nullptr, 0, &handle));
    EXPECT_EQ(handle, nullptr);

    QuarryTest::WriteFile(other, QuarryTest::Pattern(300, 1));
    // The second path is the one opened.
    ASSERT_TRUE(QFileOpenDiskIOUnit(path.c_str(), 0, other.c_str(), 0, &handle));
    // Only the second file exists and has 300 bytes, so the size tells which path was opened. The
    // first one must not be created on the way.
    EXPECT_EQ(IOUnitGetSize(handle), 300);
    EXPECT_EQ(IOUnitGetStoredSize(handle), 300);
    EXPECT_EQ(IOUnitBlockRecord(handle)->fileSize, 300u);
    EXPECT_FALSE(IOUnitWriteAt(handle, "x", 0, 1));  // opened for reading
    QFileCloseFile(handle);
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_TRUE(QFileOpenIOUnit(other.c_str(), 0x1005, &handle));
    EXPECT_EQ(IOUnitGetSelector(handle), 1u);
    QFileCloseFile(handle);

    // Flag 0x20 adds the lock layer, 0x40 the empty one.
    for (auto [flags, selector] : {std::pair{0x24u, 0x11u}, {0x44u, 0xC1u}, {0x64u, 0xD1u}, {0x84u, 0x101u}}) {
        ASSERT_TRUE(QFileOpenDiskIOUnit(other.c_str(), flags, nullptr, 0, &handle));
        // The bits add up over the disk's 0x1: flag 0x20 brings 0x10 and flag 0x40 brings 0xC0, so
        // 0x64 gives 0xD1. Flag 0x80 brings 0x100, the alignment unit.
        EXPECT_EQ(IOUnitGetSelector(handle), selector);
        QFileCloseFile(handle);
    }

    // Creation: a new file, or with flag 0x1 truncation.
    EXPECT_FALSE(QFileCreateIOUnit(other.c_str(), 0, 0, 0, &handle));
    ASSERT_TRUE(QFileCreateIOUnit(other.c_str(), 0x1, 0, 0, &handle));
    EXPECT_EQ(IOUnitGetSize(handle), 0);
    QFileCloseFile(handle);
    const std::string deep = folder.File("x/y/z.bin");
    ASSERT_TRUE(QFileCreateIOUnitWithFolders(deep.c_str(), 0x20, &handle));
    EXPECT_EQ(IOUnitGetSelector(handle), 0x11u);
    QFileCloseFile(handle);
    EXPECT_TRUE(std::filesystem::is_regular_file(deep));
    // A folder that cannot be made: a file stands where it should be.
    EXPECT_FALSE(QFileCreateIOUnitWithFolders((other + "/sub/c.bin").c_str(), 0, &handle));
    // The variable still held the handle closed above, so the failure must overwrite it with null,
    // or the caller would keep a stale pointer.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(QFileGetLastError(), kQFileErrorCreateFolders);
}

TEST(QuarryIOStack, ReopenKeepsTheFileAndItsContents)
{
    ScratchFolder folder;
    const std::string path = folder.File("reopen");
    QFileHandle* handle = nullptr;
    // Created with truncation: a reopen must not truncate it again.
    ASSERT_TRUE(QFileCreateIOUnit(path.c_str(), 0x1, 0, 0, &handle));
    ASSERT_TRUE(IOUnitWriteAt(handle, "kept", 0, 4));
    IOUnit* unit = QFileGetUnit(handle);
    IOParams reopen = IOMakeParams(kIOReopen, unit);
    // Sent straight to the top of the unit's stack, so the existing unit and handle stay in use
    // while the file beneath them is opened anew.
    ASSERT_TRUE(IOLayerDispatch(unit->stack, &reopen));
    char back[4] = {};
    uint32_t moved = 0;
    EXPECT_TRUE(IOUnitReadAt(handle, back, 0, 4, &moved));
    EXPECT_EQ(std::string(back, moved), "kept");
    // When the file went away the unit is left without a file: its
    // operations fail, and closing it is still safe.
    std::filesystem::remove(path);
    EXPECT_FALSE(IOLayerDispatch(unit->stack, &reopen));
    EXPECT_EQ(IOUnitGetCoreFile(handle), nullptr);
    EXPECT_FALSE(IOUnitReadAt(handle, back, 0, 4, &moved));
    // The unit was opened to create its file, but a reopen must not do so: the missing file stays
    // missing.
    EXPECT_FALSE(std::filesystem::exists(path));
    QFileCloseFile(handle);
}

TEST(QuarryIOStack, ReferencesKeepTheUnitOpenUntilTheLast)
{
    ScratchFolder folder;
    const std::string path = folder.File("refs");
    // Creating a file may make the file layer's one process-wide descriptor
    // (its folder cache's inotify instance); make it before counting.
    ASSERT_TRUE(Corvalde::File::CreateEmpty(folder.File("warm-up").c_str(), Corvalde::File::kModeCreateOrTruncate));
    const uint32_t before = QuarryTest::CountOpenDescriptors();
    QFileHandle* handle = nullptr;
    ASSERT_TRUE(QFileCreateIOUnit(path.c_str(), 0x1, 0, 0, &handle));
    IOUnit* unit = QFileGetUnit(handle);
    QFileHandle second{nullptr};
    QFileCopyFileRef(&second, handle);
    IOUnit* slot = nullptr;
    IOUnitAssign(&slot, unit);
    // One reference each for handle, second and slot. They are given up one by one below, and the
    // unit has to stay usable in between.
    EXPECT_EQ(unit->refCount.load(), 3);
    QFileCloseFile(handle);
    EXPECT_TRUE(IOUnitWriteAt(&second, "z", 0, 1));
    QFileResetFileRef(&second);
    EXPECT_EQ(second.unit, nullptr);
    // Only slot refers to the unit by now, and that alone keeps its descriptor open.
    EXPECT_EQ(QuarryTest::CountOpenDescriptors(), before + 1);
    IOUnitAssign(&slot, nullptr);  // the last reference closes the file
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(QuarryTest::CountOpenDescriptors(), before);
}

TEST(QuarryIOStack, CopyBlockBetweenUnitsAndCoreFiles)
{
    ScratchFolder folder;
    const auto data = QuarryTest::Pattern(1000, 9);
    Corvalde::Util::Buffer<0, unsigned char> source;
    source.Allocate(data.size());
    std::copy(data.begin(), data.end(), source.data);
    QFileHandle* memory = nullptr;
    ASSERT_TRUE(QFileCreateMemoryIOUnit(&memory, &source));
    Corvalde::File::Handle file = nullptr;
    ASSERT_TRUE(Corvalde::File::Open(folder.File("copy").c_str(), 0x40F, file));
    Corvalde::Util::Buffer<0, unsigned char> scratch;
    // Each end is given as a unit or as a core file, with the other member null. From offset 100
    // the 900 bytes reach exactly to the end of the source, and scratch is sized to hold the
    // block.
    EXPECT_TRUE(IOUnitCopyBlock({memory, nullptr}, 100, {nullptr, file}, 0, 900, scratch));
    EXPECT_EQ(scratch.size, 900u);
    EXPECT_FALSE(IOUnitCopyBlock({memory, nullptr}, 500, {nullptr, file}, 0, 900, scratch));  // only 500 there
    Corvalde::File::Close(file);
    QFileCloseFile(memory);
    // The refused copy was aimed at offset 0 as well. Finding the first copy intact shows that the
    // short read was noticed before anything was written.
    EXPECT_EQ(QuarryTest::ReadFile(folder.File("copy")), std::vector<unsigned char>(data.begin() + 100, data.end()));
}

}  // namespace
