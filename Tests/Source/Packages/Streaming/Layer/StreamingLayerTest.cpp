// The streaming layer's operations on a private stack.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "Layer/StreamingLayerFixture.h"
#include "Support/TestFiles.h"

namespace StreamingTest {
namespace {

using Corvalde::Test::FaultLayer;

// The class adds nothing to the fixture but gives these tests a suite name.
// InstancesAcrossProcesses spells that name in the filter it passes to its child process, so a
// rename has to be made there too.
class StreamingLayerTest : public StreamingLayerFixture {};

TEST_F(StreamingLayerTest, CompleteRealFileOpensDirectly)
{
    // The whole reference lies on disk under the item's own name before the open, so there is
    // nothing to stream: the handle that comes back is not a stream handle and no .part container
    // is created.
    WriteFile(base / "Data/a.bin", Reference("Data/a.bin"));
    File::Handle handle = nullptr;
    ASSERT_TRUE(Calls::Open(*stack, Path("Data/a.bin"), File::kModeReadExisting, handle));
    EXPECT_FALSE(layer->IsStreamHandle(handle));
    EXPECT_TRUE(Calls::Close(*stack, handle));
    EXPECT_FALSE(std::filesystem::exists(base / "Data/a.bin.part"));
}

TEST_F(StreamingLayerTest, OpensShareOneHandleUntilTheLastClose)
{
    File::Handle first = OpenStreamed("Data/a.bin");
    File::Handle second = nullptr;
    // Another letter case names the same item and container.
    ASSERT_TRUE(Calls::Open(*stack, Path("DATA/A.BIN"), File::kModeReadExisting, second));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(File::HasLayerState(first));
    EXPECT_TRUE(Fill(first, "Data/a.bin", {0}));
    // This close gives up one of two opens. The read through the second handle, which works
    // without a server because block 0 was filled in, shows that the record and its container
    // outlive it.
    EXPECT_TRUE(Calls::Close(*stack, first));
    std::vector<uint8_t> out(100);
    uint32_t count = 100;
    EXPECT_TRUE(Calls::ReadAt(*stack, second, out.data(), 0, count, 2));
    EXPECT_EQ(count, 100u);
    EXPECT_TRUE(Calls::Close(*stack, second));
    // On a file system that tells letter case apart, a second container would appear under the
    // second open's spelling. Only the one named by the first open may exist.
    EXPECT_FALSE(std::filesystem::exists(base / "DATA/A.BIN.part"));
    EXPECT_TRUE(std::filesystem::exists(base / "Data/a.bin.part"));
}

TEST_F(StreamingLayerTest, ReadsByFlags)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {1}));
    // The buffer starts as 0xEE so that zeros found later must have been written by the read, not
    // left over from the allocation.
    std::vector<uint8_t> out(3 * kStreamingBlockSize, 0xEE);
    uint32_t count = uint32_t(out.size());
    // No wait, zeros for what is missing.
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 2));
    EXPECT_EQ(count, out.size());
    std::vector<uint8_t> expected(out.size(), 0);
    // Only block 1 was filled in, so the expected result is one block of zeros, one block of
    // reference bytes and another block of zeros.
    std::copy(ref.begin() + kStreamingBlockSize, ref.begin() + 2 * kStreamingBlockSize,
              expected.begin() + kStreamingBlockSize);
    EXPECT_EQ(out, expected);
    // No wait, no zeros: the read stops at the first missing block.
    count = uint32_t(out.size());
    // The read starts at block 1, which is present, and asks for three blocks. Block 2 is missing,
    // so the call returns false, yet count still reports the one block that was copied before the
    // stop.
    EXPECT_FALSE(Calls::ReadAt(*stack, handle, out.data(), kStreamingBlockSize, count, 4));
    EXPECT_EQ(count, kStreamingBlockSize);
    // Read (80) has no position to read from.
    count = 10;
    EXPECT_FALSE(Calls::Read(*stack, handle, out.data(), count));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, BlockingReadWaitsForTheServer)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    // The server starts 100 ms late on another thread, which gives the read below time to begin
    // while there is nothing to fetch from. A read that gave up instead of waiting would fail
    // here.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        StartServer("Data/a.bin");
    });
    std::vector<uint8_t> out(ref.size());
    uint32_t count = uint32_t(out.size());
    EXPECT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 0));
    late.join();
    EXPECT_EQ(count, ref.size());
    EXPECT_EQ(out, ref);
    // The file is five whole blocks and a short one of 100 bytes, and reading it from end to end
    // leaves all six stored.
    EXPECT_EQ(PresentCount(handle), 6u);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, ReadCountIsTheBytesCopied)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    StartServer("Data/a.bin");
    std::vector<uint8_t> out(1000);
    uint32_t count = 1000;
    // Only 300 of the 1000 bytes asked for lie before the end of the file. A short read still
    // returns true; count and the last error are what tell the caller about the shortfall.
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out.data(), kABinSize - 300, count, 0));
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(File::GetLastError(), 7u);
    count = 1000;
    // A read that starts exactly at the end copies nothing and returns false, with the same last
    // error as the short read. The two cases differ in the result and in count.
    EXPECT_FALSE(Calls::ReadAt(*stack, handle, out.data(), kABinSize, count, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(File::GetLastError(), 7u);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, FillInStoresOnlyWholeMissingBlocks)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {2}));
    // The container's length is taken after block 2 is stored, so any growth seen later would mean
    // that the next write had stored something again.
    const uint64_t length = FileLength("Data/a.bin.part");
    // Other bytes over the present block and a piece of block 3 change nothing.
    const std::vector<uint8_t> other(2 * kStreamingBlockSize, 0x55);
    // The write starts at block 2 and is two blocks less 10 bytes long, so it covers block 2
    // entirely and block 3 all but its last 10 bytes. Neither may be stored: the first is present
    // already, the second is incomplete. The call still returns true, so a writer cannot tell from
    // the result whether its bytes were kept.
    EXPECT_TRUE(Calls::WriteAt(*stack, handle, other.data(), 2 * kStreamingBlockSize, uint32_t(other.size() - 10),
                               0x80));
    // A state of 3 marks a stored block and 0 a missing one; there is one entry for each of the
    // six blocks.
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(FileLength("Data/a.bin.part"), length);
    std::vector<uint8_t> out(kStreamingBlockSize);
    uint32_t count = kStreamingBlockSize;
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 2 * kStreamingBlockSize, count, 2));
    // The state alone would not reveal an overwrite in place, so the bytes are compared with the
    // reference as well.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ref.begin() + 2 * kStreamingBlockSize));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, PathQueriesAnswerForManifestItems)
{
    EXPECT_EQ(Calls::PathType(*stack, Path("Data/a.bin")), File::kPathFile);
    EXPECT_EQ(Calls::PathType(*stack, Path("Data/sub")), File::kPathDirectory);
    EXPECT_EQ(Calls::PathType(*stack, Path("Data/none.bin")), File::kPathNone);
    File::FileInfo info{};
    // The path's letter case differs from the manifest's, and the lookup must still find the item.
    ASSERT_TRUE(Calls::InfoByPath(*stack, Path("data/A.bin"), info));
    EXPECT_EQ(info.size, kABinSize);
    EXPECT_EQ(info.type, File::kPathFile);
    EXPECT_EQ(info.attributes, 32u);
    ASSERT_TRUE(Calls::InfoByPath(*stack, Path("Data/sub"), info));
    EXPECT_EQ(info.type, File::kPathDirectory);

    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Calls::InfoByHandle(*stack, handle, info));
    // Nothing has been stored yet, so the size reported through the handle is the full size of the
    // item and not the amount of data on disk.
    EXPECT_EQ(info.size, kABinSize);
    // Delete of a streamed file: true, and nothing goes.
    EXPECT_TRUE(Calls::Delete(*stack, Path("Data/a.bin")));
    EXPECT_TRUE(std::filesystem::exists(base / "Data/a.bin.part"));
    EXPECT_TRUE(Calls::Close(*stack, handle));
    // The same delete is repeated with no handle open, to show that the container is kept because
    // the item is streamed and not because somebody is using it.
    EXPECT_TRUE(Calls::Delete(*stack, Path("Data/a.bin")));
    EXPECT_TRUE(std::filesystem::exists(base / "Data/a.bin.part"));
}

TEST_F(StreamingLayerTest, ListingMergesManifestFilesIntoTheFolder)
{
    // The disk's spelling wins over the manifest's.
    WriteFile(base / "Data/ODD.bin", {1, 2, 3});
    std::vector<Calls::Listed> listed;
    ASSERT_TRUE(Calls::List(*stack, Path("Data"), listed));
    // Collecting the entries in a map makes the comparison independent of the listing's order. If
    // the disk file and the manifest item were both listed, the second spelling of ODD.bin would
    // show up as an extra key.
    std::map<std::string, uint32_t> names;
    for (const Calls::Listed& entry : listed) names[entry.name] = entry.isDirectory;
    EXPECT_EQ(names, (std::map<std::string, uint32_t>{{"a.bin", 0}, {"noc.bin", 0}, {"ODD.bin", 0}, {"sub", 1}}));
}

TEST_F(StreamingLayerTest, OpenWithTruncateKeepsTheStoredBlocks)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {0, 3, 5}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    handle = OpenStreamed("Data/a.bin", 0x403);
    // Blocks 0, 3 and 5 were stored before the close. The truncating open must find them still in
    // state 3; a container emptied by the open would give six zeros.
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{3, 0, 0, 3, 0, 3}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    // A new process finds them too.
    BuildLayer(false);
    // The layer was built anew just above, so what it knows about stored blocks has to come from
    // the container on disk.
    handle = OpenStreamed("Data/a.bin", 0xC03);
    EXPECT_EQ(PresentCount(handle), 3u);
    ASSERT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, ACloseOfOneOpenerLeavesTheOthersReadComplete)
{
    File::Handle reader = OpenStreamed("Data/a.bin");
    File::Handle other = OpenStreamed("Data/a.bin");
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    std::vector<uint8_t> out(ref.size());
    std::atomic<bool> ok{false};
    uint32_t count = uint32_t(out.size());
    // No server runs yet, so this read would block the test's own thread. The loop below waits
    // until the request is in the class 0 queue, which makes sure that the close of the other
    // opener comes while the read is pending. The buffer, count and ok belong to the read thread
    // until the join.
    std::thread read([&] { ok = Calls::ReadAt(*stack, reader, out.data(), 0, count, 0); });
    while (layer->GetQueueLength(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(Calls::Close(*stack, other));
    // The server starts only after the close, so the read cannot have finished earlier and passed
    // the test by luck.
    StartServer("Data/a.bin");
    read.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, ref);
    EXPECT_TRUE(Calls::Close(*stack, reader));
}

TEST_F(StreamingLayerTest, AReaderRequestsABlockWhoseDownloadFailedOnce)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    Streaming::StreamRecord* record = RecordOf(handle);
    // Someone else is downloading block 1 and gives up.
    layer->SetBlockStates(record, kStreamingBlockSize, kStreamingBlockSize, Streaming::kBlockDownloading,
                          Streaming::StreamingLayer::kSetAll);
    // The server is available from the start, but block 1 is marked as downloading, so the reader
    // has a reason to wait for somebody else's transfer before it makes a request of its own.
    StartServer("Data/a.bin");
    std::thread giveUp([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        layer->SetBlockStates(record, kStreamingBlockSize, kStreamingBlockSize, Streaming::kBlockMissing,
                              Streaming::StreamingLayer::kSetAll);
    });
    std::vector<uint8_t> out(100);
    uint32_t count = 100;
    // Nobody else fetches block 1 after it goes back to missing, so the read can succeed only by
    // noticing the change and requesting the block itself. A reader that took the other download's
    // failure as its own would return false.
    EXPECT_TRUE(Calls::ReadAt(*stack, handle, out.data(), kStreamingBlockSize, count, 0));
    giveUp.join();
    const std::vector<uint8_t> ref = Reference("Data/a.bin");
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ref.begin() + kStreamingBlockSize));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingLayerTest, ABlockedReaderFailsAtShutdown)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    // The value -1 stands for a read that has not returned, so the check for 0 at the end proves a
    // real failure and not a thread that never got that far.
    std::atomic<int> result{-1};
    std::thread read([&] {
        std::vector<uint8_t> out(100);
        uint32_t count = 100;
        result = Calls::ReadAt(*stack, handle, out.data(), 0, count, 0) ? 1 : 0;
    });
    while (layer->GetQueueLength(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No server is started in this test, so this call is what releases the reader. It must come
    // after the request is queued, or there might be no waiter yet to complete.
    layer->CompleteAllWaiters();
    read.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

// Every operation the layer does not perform reaches the layer beneath once
// and unchanged.
TEST_F(StreamingLayerTest, OtherOperationsPassThrough)
{
    BuildLayer(true);
    const std::string real = Path("Data/real.txt");
    WriteFile(real, {1, 2, 3, 4});
    File::Handle handle = nullptr;
    ASSERT_TRUE(Calls::Open(*stack, real, File::kModeReadExisting, handle));
    // Each row holds an operation code and whether that operation works on the open handle or on a
    // path; the loop fills in one of the two and leaves the other null.
    struct Case {
        uint32_t code;
        bool usesHandle;
    } cases[] = {
        {File::kOpGetFreeSpace, false}, {File::kOpGetPosition, true}, {File::kOpIsRootedPath, false},
        {File::kOpMakeAbsolutePath, false}, {File::kOpCreateDirectory, false}, {File::kOpSetPosition, true},
        {File::kOpIsLocked, false}, {File::kOpSetFileInfo, false}, {File::kOpRead, true}, {File::kOpReadAt, true},
        {File::kOpGetFileInfo, true}, {File::kOpOpen, false},
    };
    for (const Case& c : cases) {
        // The code is watched right before its single dispatch, so a count of 1 shows that the
        // layer neither swallowed the operation nor sent it down twice.
        FaultLayer::Watch(c.code);
        char buffer[4096] = {};
        File::OperationBlock block{};
        block.code = c.code;
        const std::string made = Path("Data/made");
        // Creating a directory needs a name that is not taken yet, so it gets its own path. The
        // other path operations use the real file.
        block.path = c.usesHandle ? nullptr : c.code == File::kOpCreateDirectory ? made.c_str() : real.c_str();
        block.handle = c.usesHandle ? handle : nullptr;
        block.buffer = buffer;
        block.count = 2;
        block.outText = buffer;
        block.outSize = sizeof buffer;
        // The pointer refers to storage inside the same block, so the block has to stay where it
        // is during the dispatch.
        block.info = &block.infoStorage;
        block.mode = c.code == File::kOpOpen ? File::kModeReadExisting : 0;
        block.callback = [](const File::DirectoryEntry*) { return true; };
        const bool ok = stack->Dispatch(&block);
        // A free file is not locked, and SetFileInfo was given nothing to set.
        EXPECT_TRUE(ok || c.code == File::kOpSetFileInfo || c.code == File::kOpIsLocked) << c.code;
        EXPECT_EQ(FaultLayer::Count(c.code), 1u) << c.code;
        // Open is the one operation here that returns a new handle, in block.handle, and that
        // handle needs its own close. The shared one is closed after the loop.
        if (c.code == File::kOpOpen && ok) Calls::Close(*stack, block.handle);
    }
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

// Random blocking reads on 8 threads, with the server and a fill-in writer
// at the same time: every byte is the reference's.
class StreamingLayerStressTest : public StreamingLayerFixture {
protected:
    std::vector<Item> Items() const override { return {{"Data/big.bin", 64ull << 20, 0}}; }
};

TEST_F(StreamingLayerStressTest, ConcurrentReadsAndFillsServeTheReference)
{
    File::Handle handle = OpenStreamed("Data/big.bin");
    const std::vector<uint8_t> ref = Reference("Data/big.bin");
    StartServer("Data/big.bin");
    std::atomic<uint32_t> failures{0};
    std::atomic<bool> done{false};
    std::thread filler([&] {
        // The seeds are fixed here and in the readers, so each thread draws the same sequence of
        // numbers in every run; only the interleaving of the threads changes.
        std::mt19937 random(99);
        const uint32_t blocks = uint32_t(ref.size() / kStreamingBlockSize);
        while (!done) {
            const uint32_t index = random() % blocks;
            // The write is a whole block at a block boundary, because a fill-in stores nothing
            // less. It carries reference bytes, so it makes no difference to the readers whether
            // this thread or the server delivers a block first.
            Calls::WriteAt(*stack, handle, ref.data() + uint64_t(index) * kStreamingBlockSize,
                           uint64_t(index) * kStreamingBlockSize, kStreamingBlockSize, 0x80);
        }
    });
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            std::vector<uint8_t> out(300 * 1024);
            for (int i = 0; i < 40; ++i) {
                // The length is at most 1024 + 306175 = 307199 bytes, which fits the buffer of
                // 307200.
                const uint32_t length = 1024 + random() % (299 * 1024);
                // The offset is always less than size minus length, so a read never reaches past
                // the end and count must come back equal to length. A smaller count is therefore a
                // failure.
                const uint64_t offset = random() % (ref.size() - length);
                uint32_t count = length;
                if (!Calls::ReadAt(*stack, handle, out.data(), offset, count, 0) || count != length ||
                    !std::equal(out.begin(), out.begin() + length, ref.begin() + long(offset)))
                    ++failures;
            }
        });
    }
    // The readers are joined before the filler is told to stop, so that fill-in writes go on for
    // as long as there are reads. Both must be finished before the handle they share is closed.
    for (std::thread& reader : readers) reader.join();
    done = true;
    filler.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

// The child side of the test below: holds the container open until its
// standard input closes.
TEST_F(StreamingLayerTest, ChildHoldsTheContainer)
{
    // The variable is set only by the parent test, in the child it forks. In an ordinary run of
    // the suite it is absent and this test skips itself.
    const char* folderText = std::getenv("STREAMING_TEST_HOLD_BASE");
    if (folderText == nullptr) GTEST_SKIP() << "run by InstancesAcrossProcesses";
    // The child works in the parent's folder instead of its own, since both processes must compete
    // for the same container.
    base = folderText;
    manifest = base / "Installer.mfil";
    Load();
    File::Handle handle = OpenStreamed("Data/a.bin");
    std::printf("held\n");
    // Standard output is a pipe here and therefore buffered. Without the flush the marker would
    // stay in this process while the parent waits for it.
    std::fflush(stdout);
    char c;
    // The read returns 0 once every write end of the pipe is closed, which is how the parent tells
    // the child to let go of the container.
    while (::read(0, &c, 1) > 0) {
    }
    Calls::Close(*stack, handle);
}

TEST_F(StreamingLayerTest, InstancesAcrossProcesses)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {0, 1}));
    ASSERT_TRUE(Calls::Close(*stack, handle));
    // The snapshot is taken after the close and before the child exists, so it holds the container
    // with blocks 0 and 1 stored.
    const std::string before = Corvalde::Test::ReadAll(base / "Data/a.bin.part");

    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    // The child replaces itself with a fresh run of this test program. It must close its copy of
    // the write end of its own input, or it would never see the end of that input. If the exec
    // fails, it exits with 127, its output closes and the parent's wait for the marker ends.
    if (child == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::setenv("STREAMING_TEST_HOLD_BASE", base.c_str(), 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=StreamingLayerTest.ChildHoldsTheContainer", nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The test framework prints its own lines to the same output first, so the parent gathers
    // single bytes until the marker appears or the pipe ends.
    std::string said;
    char c;
    while (said.find("held\n") == std::string::npos && ::read(fromChild[0], &c, 1) == 1) said += c;
    ASSERT_NE(said.find("held\n"), std::string::npos);

    // The child holds the first container, so this open has to use a second one, with the instance
    // number in its name.
    handle = OpenStreamed("Data/a.bin");
    Streaming::StreamState* state = layer->StateOf(handle);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->containerPath, Path("Data/a.bin.1.part"));
    EXPECT_EQ(layer->InstanceNumber(), 1);
    StartServer("Data/a.bin");
    std::vector<uint8_t> out(kABinSize);
    uint32_t count = uint32_t(out.size());
    EXPECT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 0));
    EXPECT_EQ(out, Reference("Data/a.bin"));
    EXPECT_TRUE(Calls::Close(*stack, handle));

    ::close(toChild[1]);
    // The write end of the child's input was closed just above. That has to come before the
    // waitpid, because the child exits only after it sees the end of its input.
    int status = 0;
    ::waitpid(child, &status, 0);
    // This drains what the child printed after the marker, up to the end of the pipe.
    while (::read(fromChild[0], &c, 1) == 1) {
    }
    ::close(fromChild[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The whole file was read through the second instance, and the first container must not have
    // changed by a single byte.
    EXPECT_EQ(Corvalde::Test::ReadAll(base / "Data/a.bin.part"), before);
}

}  // namespace
}  // namespace StreamingTest
