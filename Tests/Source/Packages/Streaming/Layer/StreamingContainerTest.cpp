// The `.part` container against the independent reader and writer
// parttool.py, and the stores into it.
#include <cstdio>
#include <cstdlib>

#include "Layer/StreamingLayerFixture.h"
#include "Support/TestFiles.h"

namespace StreamingTest {
namespace {

using Corvalde::Test::FaultLayer;

// Checks the `.part` container from both sides: blocks stored through the layer are read back by
// parttool.py, and containers made by parttool.py are opened by the layer. Most tests open an item
// of the fixture's manifest, store blocks with Fill, then compare block states, container offsets
// and the file's length on disk. The lengths rest on one layout: 52 bytes, then 20 for each block
// of the file, then one full slot per stored block. For the six blocks of Data/a.bin the slots
// therefore begin at 52 + 120 = 172. Further tests cover container names that do not fit.
constexpr uint64_t kTableEnd = 52 + 20 * 6;

// Adds the parttool.py runner and the two paths it is given, the container and the reference, both
// for Data/a.bin.
class StreamingContainerTest : public StreamingLayerFixture {
protected:
    // Runs parttool.py; its standard output.
    std::string PartTool(const std::string& arguments, int* status = nullptr)
    {
        // The arguments reach a shell unquoted, so a caller can redirect output to a file, but a
        // path with spaces would be split. Because " 2>&1" comes last, error text follows such a
        // redirection into the same file.
        const std::string command =
            std::string(STREAMING_TEST_PYTHON3) + " " + STREAMING_PARTTOOL + " " + arguments + " 2>&1";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        // When the pipe cannot be opened, status is left untouched, which is why callers start it
        // at -1 and not at 0.
        if (pipe == nullptr) return out;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        // This is the wait status from pclose, not a plain exit code; 0 still means that the tool
        // ended normally with success.
        const int rc = ::pclose(pipe);
        if (status != nullptr) *status = rc;
        return out;
    }
    std::string PartPath() const { return Path("Data/a.bin.part"); }
    std::string RefPath() const { return references.at("Data/a.bin"); }

    // Reads the whole file with zeros for what is missing.
    std::vector<uint8_t> ReadZeroFilled(File::Handle handle)
    {
        // The 0xEE filling makes a byte that the read left alone differ from a missing byte read
        // as zero.
        std::vector<uint8_t> out(kABinSize, 0xEE);
        uint32_t count = uint32_t(out.size());
        EXPECT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 2));
        return out;
    }
};

TEST_F(StreamingContainerTest, WrittenFreshAsTheIndependentReaderExpects)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    // The blocks go in out of order, and block 5 holds only 100 bytes. It still takes a whole
    // slot, so the expected length is 172 + 3 * 16384 = 49324.
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {4, 1, 5}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    int status = -1;
    const std::string out = PartTool("check " + PartPath() + " --source " + RefPath(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("version=2\nfileversion=1.0\nflags=0\nsize=82020\nblocksize=16384\nblocks=6\npresent=3\n"
                       "length=" + std::to_string(kTableEnd + 3 * kStreamingBlockSize)),
              std::string::npos)
        << out;
    // What parttool expects of the file is what a zero-filling read gives.
    PartTool("expect --source " + RefPath() + " --part " + PartPath() + " > " + (folder / "e.bin").string());
    // The container is opened again after the close, so the read depends on what was kept of the
    // three blocks, with zeros for blocks 0, 2 and 3.
    handle = OpenStreamed("Data/a.bin");
    const std::vector<uint8_t> read = ReadZeroFilled(handle);
    EXPECT_EQ(std::string(read.begin(), read.end()), Corvalde::Test::ReadAll(folder / "e.bin"));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, ParttoolContainersOpenWithTheirBlocks)
{
    // The container has to be in place before the open, which is when its table is taken over. In
    // the states below, 3 stands for a stored block and 0 for a missing one.
    PartTool("make --source " + RefPath() + " --out " + PartPath() + " --present 0,2,3 --extra 16384");
    File::Handle handle = OpenStreamed("Data/a.bin");
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{3, 0, 3, 3, 0, 0}));
    // Data beyond what the table accounts for is cut off.
    EXPECT_EQ(FileLength("Data/a.bin.part"), kTableEnd + 3 * kStreamingBlockSize);
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    const std::vector<uint8_t> read = ReadZeroFilled(handle);
    // Only the blocks that were put in are compared. All three are full blocks, so the end of each
    // range stays inside both buffers.
    for (uint32_t block : {0u, 2u, 3u})
        EXPECT_TRUE(std::equal(read.begin() + block * kStreamingBlockSize, read.begin() + (block + 1) * kStreamingBlockSize,
                               ref.begin() + block * kStreamingBlockSize));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, DamagedContainersOpenEmpty)
{
    const char* kinds[] = {"wrong-version", "other-fileversion", "size-mismatch", "blocksize-0",
                           "blocksize-8192", "offset-past-end", "overlapping-offsets", "misaligned-offset",
                           "short-header", "cut-table"};
    for (const char* kind : kinds) {
        // A layer keeps a stream's record after Close, so each kind gets a new layer that must
        // take its state from the damaged file.
        BuildLayer(false);
        PartTool("make --source " + RefPath() + " --out " + PartPath() + " --present 0,2,3 --bad " + kind);
        File::Handle handle = OpenStreamed("Data/a.bin");
        EXPECT_EQ(PresentCount(handle), 0u) << kind;
        const std::vector<uint8_t> read = ReadZeroFilled(handle);
        EXPECT_EQ(read, std::vector<uint8_t>(kABinSize, 0)) << kind;
        EXPECT_TRUE(Calls::Close(*stack, handle));
        // The damaged file has been replaced by an empty container, the 172 bytes before the first
        // slot, and parttool.py must accept it.
        EXPECT_EQ(FileLength("Data/a.bin.part"), kTableEnd) << kind;
        int status = -1;
        const std::string out = PartTool("check " + PartPath(), &status);
        EXPECT_EQ(status, 0) << kind << "\n" << out;
    }
}

TEST_F(StreamingContainerTest, AnotherVersionTextStartsOver)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {0, 1}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    // Kept across a restart with the same version text, dropped with another.
    BuildLayer(false);
    handle = OpenStreamed("Data/a.bin");
    // The new layer knows nothing of the earlier stores, so these two blocks can only come from
    // the container on disk.
    EXPECT_EQ(PresentCount(handle), 2u);
    ASSERT_TRUE(Calls::Close(*stack, handle));
    // The temporary stream is closed at the end of this statement, so the new text is on disk
    // before Load reads it. Only the version field differs for Data/a.bin, 1.1 in place of 1.0.
    std::ofstream(manifest) << "version=1\nData/a.bin;" << kABinSize << ";1.1;0;\n";
    Load();
    handle = OpenStreamed("Data/a.bin");
    EXPECT_EQ(PresentCount(handle), 0u);
    EXPECT_EQ(FileLength("Data/a.bin.part"), kTableEnd);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, StoresAppendThenRewriteInPlace)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    Streaming::StreamRecord* record = RecordOf(handle);
    // Slots are given in the order of the stores, not of the block numbers: block 3 gets offset
    // 172 and block 1 gets 172 + 16384 = 16556.
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {3, 1}));
    Streaming::BlockEntry block{};
    ASSERT_TRUE(layer->GetBlock(record, 3, block));
    EXPECT_EQ(block.containerOffset, kTableEnd);
    ASSERT_TRUE(layer->GetBlock(record, 1, block));
    EXPECT_EQ(block.containerOffset, kTableEnd + kStreamingBlockSize);
    // A present block is never stored again.
    const std::string before = Corvalde::Test::ReadAll(PartPath());
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {3}));
    EXPECT_EQ(Corvalde::Test::ReadAll(PartPath()), before);
    // A block that has a slot is written there again.
    layer->SetBlockStates(record, 3 * kStreamingBlockSize, kStreamingBlockSize, Streaming::kBlockMissing,
                          Streaming::StreamingLayer::kSetAll);
    // Marking the block missing did not take its slot away, so this store goes back to offset 172
    // and the length stays at two slots, 32940 bytes.
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {3}));
    ASSERT_TRUE(layer->GetBlock(record, 3, block));
    EXPECT_EQ(block.state, Streaming::kBlockPresent);
    EXPECT_EQ(block.containerOffset, kTableEnd);
    EXPECT_EQ(FileLength("Data/a.bin.part"), kTableEnd + 2 * kStreamingBlockSize);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, AFailedTableEntryWriteIsUndone)
{
    // The default stack has no fault layer, so the stack is rebuilt with one before the file is
    // opened.
    BuildLayer(true);
    File::Handle handle = OpenStreamed("Data/a.bin");
    Streaming::StreamRecord* record = RecordOf(handle);
    // The block's data is the first write, its table entry the second.
    FaultLayer::FailNth(File::kOpWriteAt, 2, 8, ".part");
    EXPECT_FALSE(Fill(handle, "Data/a.bin", {2}));
    // The fault is cleared here so that the later store of block 4 can succeed.
    FaultLayer::Reset();
    Streaming::BlockEntry block{};
    ASSERT_TRUE(layer->GetBlock(record, 2, block));
    EXPECT_EQ(block.state, Streaming::kBlockMissing);
    EXPECT_EQ(block.containerOffset, 0u);
    // The record's length decides where the next slot goes. Had it kept the failed block's slot,
    // block 4 would land at 16556 and not at 172.
    EXPECT_EQ(record->containerLength, kTableEnd);
    // The next store takes the same slot.
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {4}));
    ASSERT_TRUE(layer->GetBlock(record, 4, block));
    EXPECT_EQ(block.containerOffset, kTableEnd);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, TheLastBlockOfAFileOf16385Bytes)
{
    File::Handle handle = OpenStreamed("Data/odd.bin");
    const std::vector<uint8_t> ref = Reference("Data/odd.bin");
    ASSERT_TRUE(Fill(handle, "Data/odd.bin", {0, 1}));
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{3, 3}));
    // Two table entries take 40 bytes, and the one-byte last block fills a whole slot: 52 + 40 +
    // 32768 = 32860.
    EXPECT_EQ(FileLength("Data/odd.bin.part"), 52 + 40 + 2 * kStreamingBlockSize);
    uint8_t out[100];
    uint32_t count = sizeof out;
    // The read asks for 100 bytes at offset 16384, where one is left. It succeeds and sets count
    // to the bytes delivered.
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out, kStreamingBlockSize, count, 0));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0], ref[kStreamingBlockSize]);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingContainerTest, AnItemWithFlag4NeverWritesAContainer)
{
    File::Handle handle = OpenStreamed("Data/noc.bin");
    // The handle is still a stream handle, as OpenStreamed checks, but it has neither a record nor
    // a descriptor.
    EXPECT_EQ(RecordOf(handle), nullptr);
    EXPECT_EQ(handle->descriptor, -1);
    const std::vector<uint8_t> ref = Reference("Data/noc.bin");
    // The result is not checked; what matters is that no container exists at the end.
    Calls::WriteAt(*stack, handle, ref.data(), 0, kStreamingBlockSize, 0x80);
    File::FileInfo info{};
    ASSERT_TRUE(Calls::InfoByHandle(*stack, handle, info));
    // No such file lies on disk, so the size is the one given in the manifest.
    EXPECT_EQ(info.size, 40000u);
    EXPECT_TRUE(Calls::Close(*stack, handle));
    EXPECT_FALSE(std::filesystem::exists(base / "Data/noc.bin.part"));
}

TEST_F(StreamingContainerTest, CloseLeavesNoBlockRequested)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    Streaming::StreamRecord* record = RecordOf(handle);
    // No background thread or server runs in this test, so the requests stay queued and the states
    // below are stable: 1 is requested, 3 is present.
    ASSERT_TRUE(layer->PreloadRange(handle, "member", 0, kABinSize, 6, false));
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {1}));
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{1, 3, 1, 1, 1, 1}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    std::vector<uint32_t> states;
    Streaming::BlockEntry block{};
    // The handle is gone, so the blocks are read through the record, which the layer keeps until
    // it is dropped.
    for (std::size_t i = 0; layer->GetBlock(record, i, block); ++i) states.push_back(block.state);
    EXPECT_EQ(states, (std::vector<uint32_t>{0, 3, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace StreamingTest

namespace StreamingTest {
namespace {

// A container name that does not fit is refused whole, never cut to a
// name that could be another file's.
TEST(StreamingContainerNames, NamesThatDoNotFitAreRefused)
{
    // The size must also hold the terminating zero: 18 characters fit in 19 bytes but not in 18.
    // With 5 bytes not even the base fits.
    const std::string base = "/x/Data/a.bin";  // 13 characters; with ".part" 18
    struct Case {
        std::size_t size;
        bool fits;
    } cases[] = {{19, true}, {18, false}, {5, false}};
    for (const Case& c : cases) {
        // The buffer starts without a zero byte, so the empty string expected on refusal shows
        // that the function wrote a terminator itself.
        std::vector<char> out(c.size, 'z');
        EXPECT_EQ(Streaming::MakeInstanceFileName(out.data(), c.size, base.c_str(), "part"), c.fits) << c.size;
        EXPECT_EQ(std::string(out.data()), c.fits ? base + ".part" : std::string()) << c.size;
    }
}

class StreamingContainerLongPathTest : public StreamingLayerFixture {
public:
    // SetUp calls this after it has set the base folder, whose length decides how much padding the
    // name needs.
    std::vector<Item> Items() const override
    {
        // 4090 characters below the base: the container's name needs more
        // than the 4096 bytes a path may take.
        std::string name = "Data";
        while (name.size() + 11 < 4090 - base.string().size()) name += "/" + std::string(9, 'd');
        // The last part gets 1 to 10 letters, so the whole path has 4091 characters. It fits by
        // itself, but ".part" and the terminating zero bring it to 4097 bytes.
        name += "/" + std::string(4090 - base.string().size() - name.size() - 1, 'f');
        return {{name, 100, 0}};
    }
};

TEST_F(StreamingContainerLongPathTest, AContainerNameThatDoesNotFitOpensNothing)
{
    const std::string name = Items()[0].name;
    // The item is known from the manifest although nothing is on disk, so the failed open below is
    // not due to an unknown name.
    ASSERT_EQ(Calls::PathType(*stack, Path(name)), File::kPathFile);
    File::Handle handle = nullptr;
    // Passed down: the file is not on disk, so the open fails; no container
    // under a cut name was made or emptied.
    EXPECT_FALSE(Calls::Open(*stack, Path(name), File::kModeReadExisting, handle));
    std::size_t parts = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
        parts += entry.path().extension() == ".part" ? 1 : 0;
    EXPECT_EQ(parts, 0u);
}

}  // namespace
}  // namespace StreamingTest
