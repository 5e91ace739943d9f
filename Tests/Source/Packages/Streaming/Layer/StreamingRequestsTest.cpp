// Cuts, requests, preloads and cancels of the streaming layer.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Layer/StreamingLayerFixture.h"

namespace StreamingTest {
namespace {

using Streaming::RangeEntry;

// One request as the trace saw it. The defaulted comparison lets a test compare whole lists, order
// included.
struct Traced {
    uint32_t requestClass;
    uint64_t offset;
    uint32_t length;
    bool operator==(const Traced&) const = default;
};

class StreamingRequestsTest : public StreamingLayerFixture {
protected:
    // The hook is set on the current layer object, so a test that calls BuildLayer sets the trace
    // again afterwards. Requests made before this call are not recorded.
    void Trace()
    {
        layer->SetRequestTrace([this](uint32_t requestClass, const RangeEntry& range) {
            std::lock_guard<std::mutex> lock(tracedMutex);
            traced.push_back({requestClass, range.blockOffset, range.blockLength});
        });
    }
    // Swapping empties the record under the lock, so each call returns only the requests made
    // since the previous one.
    std::vector<Traced> Taken()
    {
        std::lock_guard<std::mutex> lock(tracedMutex);
        std::vector<Traced> out;
        out.swap(traced);
        return out;
    }
    std::mutex tracedMutex;
    std::vector<Traced> traced;
};

constexpr uint32_t B = kStreamingBlockSize;

TEST_F(StreamingRequestsTest, BlockingReadsRequestWholeBlocks)
{
    // The requests listed in the rows follow from widening a read to whole blocks, leaving out
    // present ones and cutting runs after three blocks. Two blocks' length from offset 100 touches
    // blocks 0 to 2 and asks for 3 * B; five missing blocks become 3 * B and 2 * B. The last block
    // is requested with its real length of 100 bytes, even for a read of 50.
    struct Case {
        const char* name;
        std::vector<uint32_t> present;
        uint64_t offset;
        uint32_t length;
        std::vector<Traced> requests;
        bool result;
        uint32_t count;
    } cases[] = {
        {"five missing blocks", {}, 0, 5 * B, {{0, 0, 3 * B}, {0, 3 * B, 2 * B}}, true, 5 * B},
        {"a present block between", {1}, 0, 3 * B, {{0, 0, B}, {0, 2 * B, B}}, true, 3 * B},
        {"partial first and last", {}, 100, 2 * B, {{0, 0, 3 * B}}, true, 2 * B},
        {"the short last block", {}, 5 * B + 10, 50, {{0, 5 * B, 100}}, true, 50},
        {"zero length", {}, 10, 0, {}, true, 0},
        {"past the end", {}, kABinSize, 10, {}, false, 0},
    };
    for (const Case& c : cases) {
        BuildLayer(false);
        // The container is removed so that no row finds blocks stored by the row before; only
        // those filled in below are present.
        std::filesystem::remove(base / "Data/a.bin.part");
        File::Handle handle = OpenStreamed("Data/a.bin");
        ASSERT_TRUE(Fill(handle, "Data/a.bin", c.present));
        Trace();
        StartServer("Data/a.bin");
        // The extra byte gives the row of length zero a real buffer, as an empty vector may return
        // a null pointer.
        std::vector<uint8_t> out(c.length + 1);
        uint32_t count = c.length;
        EXPECT_EQ(Calls::ReadAt(*stack, handle, out.data(), c.offset, count, 0), c.result) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(Taken(), c.requests) << c.name;
        const std::vector<uint8_t> ref = Reference("Data/a.bin");
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + count, ref.begin() + long(c.offset))) << c.name;
        EXPECT_TRUE(Calls::Close(*stack, handle));
    }
}

// The range-request notice runs once per request, with none of the layer's
// locks held: another thread takes all three inside it.
std::atomic<uint32_t> gNotices{0};
// The notice is a plain function without a context argument, so it reaches the running test
// through this pointer. It must be set before the notice is registered.
StreamingRequestsTest* gTest = nullptr;

void TakeEveryLock(File::Handle handle, uint64_t, uint32_t)
{
    ++gNotices;
    // The calls run on a second thread because a recursive mutex would let its own holder through.
    // If the notifying thread held one of the locks, the join below would never return and the
    // test would hang.
    std::thread other([handle] {
        File::Handle again = nullptr;
        // The record's mutex (a second open), the request mutex (the queue
        // length) and the storage mutex (a block's state).
        Calls::Open(*gTest->stack, gTest->Path("Data/a.bin"), File::kModeReadExisting, again);
        gTest->layer->GetQueueLength(0);
        Streaming::BlockEntry block{};
        gTest->layer->GetBlock(gTest->layer->StateOf(handle)->record, 0, block);
        Calls::Close(*gTest->stack, again);
    });
    other.join();
}

TEST_F(StreamingRequestsTest, TheRangeNoticeRunsWithoutLocks)
{
    gTest = this;
    gNotices = 0;
    File::Handle handle = OpenStreamed("Data/a.bin");
    layer->RegisterCallbacks(nullptr, &TakeEveryLock, nullptr);
    StartServer("Data/a.bin");
    std::vector<uint8_t> out(5 * B);
    uint32_t count = 5 * B;
    EXPECT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 0));
    // Five missing blocks are cut into one request of three blocks and one of two, hence two
    // notices.
    EXPECT_EQ(gNotices.load(), 2u);
    layer->RegisterCallbacks(nullptr, nullptr, nullptr);
    EXPECT_TRUE(Calls::Close(*stack, handle));
    gTest = nullptr;
}

TEST_F(StreamingRequestsTest, PreloadsQueueOncePerFileAndClass)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {2}));
    Trace();
    // Four blocks' length from offset 100 reaches into block 4, so blocks 0 to 4 are touched.
    // Block 2 is present and left out, and each of the other four becomes a request of its own.
    ASSERT_TRUE(layer->PreloadRange(handle, "Member", 100, 4 * B, 5, false));
    EXPECT_EQ(Taken(), (std::vector<Traced>{{5, 0, B}, {5, B, B}, {5, 3 * B, B}, {5, 4 * B, B}}));
    // The same or a less urgent class: nothing.
    ASSERT_TRUE(layer->PreloadRange(handle, "member", 100, 4 * B, 5, false));
    ASSERT_TRUE(layer->PreloadRange(handle, "MEMBER", 100, 4 * B, 6, false));
    EXPECT_TRUE(Taken().empty());
    // A more urgent class asks again; another member of the file too.
    ASSERT_TRUE(layer->PreloadRange(handle, "member", 100, 4 * B, 3, false));
    EXPECT_EQ(Taken().size(), 4u);
    // One block's length from offset 100 touches blocks 0 and 1, which gives two requests.
    ASSERT_TRUE(layer->PreloadRange(handle, "other", 100, B, 6, false));
    EXPECT_EQ(Taken().size(), 2u);
    // After a clear the file is looked at again.
    layer->ClearRequests();
    ASSERT_TRUE(layer->PreloadRange(handle, "member", 100, 4 * B, 5, false));
    EXPECT_EQ(Taken().size(), 4u);
    // Cancelled requests still count.
    EXPECT_EQ(layer->GetQueueLength(5), 8u);
    // The length of eight is made up of the four requests of the first class 5 preload and the
    // four made after the clear. Neither the clear nor this cancel lowers it.
    layer->CancelClass(5);
    EXPECT_EQ(layer->GetQueueLength(5), 8u);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingRequestsTest, AFullyPresentFileIsRememberedAsSuch)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {0, 1}));
    Trace();
    ASSERT_TRUE(layer->PreloadRange(handle, "m", 10, B, 6, false));
    EXPECT_TRUE(Taken().empty());
    // The meter counts the length asked for, B, and not the two blocks that the range touches.
    EXPECT_EQ(layer->Meter().present.load(), B);
    // A more urgent class would normally ask again, but there is nothing to ask for once the range
    // was found complete.
    ASSERT_TRUE(layer->PreloadRange(handle, "m", 10, B, 0, false));
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingRequestsTest, WaitingPreloadsReportTheDownload)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    StartServer("Data/a.bin");
    EXPECT_TRUE(layer->PreloadRange(handle, "m", 0, 2 * B, 4, true));
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{3, 3, 0, 0, 0, 0}));
    server->SetFailing(true);
    // The call uses another member name, so that it is not taken for a repeat of the class 4
    // preload above.
    EXPECT_FALSE(layer->PreloadRange(handle, "n", 3 * B, B, 4, true));
    // The failed block 3 is back at 0, ready to be requested again, and the earlier blocks are
    // untouched.
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{3, 3, 0, 0, 0, 0}));
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingRequestsTest, ACancelKeepsBlocksStoredMeanwhile)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    Streaming::StreamRecord* record = RecordOf(handle);
    // No server is running, so the request stays queued and its four blocks stay in state 1.
    ASSERT_TRUE(layer->QueueRequest(handle, 6, RangeEntry{0, 4 * B, 0, 4 * B, Streaming::kRangeMissing}, nullptr));
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{1, 1, 1, 1, 0, 0}));
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {2}));
    Streaming::BlockEntry before{};
    ASSERT_TRUE(layer->GetBlock(record, 2, before));
    layer->CancelClass(6);
    // The cancel returns the blocks still in state 1 to missing. Block 2 was stored after the
    // request was queued, so resetting the whole range would lose it.
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{0, 0, 3, 0, 0, 0}));
    Streaming::BlockEntry after{};
    ASSERT_TRUE(layer->GetBlock(record, 2, after));
    // The same container offset shows that the entry of block 2 was left alone, not cleared and
    // rebuilt.
    EXPECT_EQ(after.containerOffset, before.containerOffset);
    EXPECT_TRUE(Calls::Close(*stack, handle));
}

TEST_F(StreamingRequestsTest, AFailedDownloadReturnsOnlyItsOwnBlocks)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    ASSERT_TRUE(Fill(handle, "Data/a.bin", {1}));
    ASSERT_TRUE(layer->QueueRequest(handle, 6, RangeEntry{0, B, 0, B, Streaming::kRangeMissing}, nullptr));
    // The fetch always fails. Of the three blocks in the range, block 0 belongs to the queued
    // request and block 1 is stored, so only block 2 is this download's to return to missing.
    EXPECT_FALSE(layer->DownloadRange(layer->Lower(), handle, RangeEntry{0, 3 * B, 0, 3 * B, 2},
                                      [](const Streaming::FetchRequest&) { return false; }));
    EXPECT_EQ(States(handle), (std::vector<uint32_t>{1, 3, 0, 0, 0, 0}));
    // A download of a closed handle is refused.
    ASSERT_TRUE(Calls::Close(*stack, handle));
    // This fetch would succeed, so the false result can only come from the closed handle.
    EXPECT_FALSE(layer->DownloadRange(layer->Lower(), handle, RangeEntry{0, B, 0, B, 2},
                                      [](const Streaming::FetchRequest&) { return true; }));
}

}  // namespace
}  // namespace StreamingTest
