/*
 * Checks the one streaming bridge of the process, which queues notices from the streaming layer
 * and lets a worker thread hand them to the download that owns it. Capture takes the place of the
 * layer's registration and keeps the callbacks, so a test can send notices itself. NotingHost
 * plays the download and writes down what it is given, in order. Since registration and serving
 * happen on the worker, tests wait with Eventually before they send or compare. The last test
 * replaces the noting host with real streaming sessions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Corvalde/Sys/Time.h"
#include "DownloaderApi.h"
#include "PiecePicker.h"
#include "StorageWrapper.h"
#include "StreamingBridge.h"
#include "StreamingSessionRig.h"

namespace Corvalde::Downloader::Testing {
namespace {

static_assert(sizeof(StreamingBridgeRecord::handle) == sizeof(void*), "the layer's handle is a pointer");

// What the bridge registered with the streaming layer.
std::atomic<Streaming::DataNotice> g_data{nullptr};
std::atomic<Streaming::RangeRequestNotice> g_request{nullptr};
std::atomic<Streaming::ActivityQuery> g_activity{nullptr};
// Counts the calls that clear the notices too, so a start, a stop and another start make 3.
std::atomic<int> g_registrations{0};

// The bridge calls this with null notices when it stops, which is how the tests see that it has
// deregistered.
void Capture(Streaming::DataNotice data, Streaming::RangeRequestNotice request, Streaming::ActivityQuery activity)
{
    g_data = data;
    g_request = request;
    g_activity = activity;
    g_registrations += 1;
}

// Acts like a system that cannot create a thread: failure, and no handle to wait for.
bool NoThread(Thread::Entry, void*, Thread::ThreadRecord** handle)
{
    *handle = nullptr;
    return false;
}

// Tries every 2 ms for up to 10 s. The unsigned difference stays right when the millisecond
// counter wraps, and the last try after the loop catches a condition that came true during the
// final sleep.
template <typename Test>
bool Eventually(Test test)
{
    for (uint32_t start = Time::GetMilliseconds(); Time::GetMilliseconds() - start < 10000; Thread::Sleep(2))
        if (test()) return true;
    return test();
}

// A download stand-in that notes what the worker hands it.
class NotingHost final : public StreamingBridgeHost {
public:
    bool IsStreamingStopRequested() const override { return stop != 0; }
    Thread::Mutex& GetStreamingLock() override { return lock; }
    uint32_t GetStreamingState() const override { return state; }
    uint32_t GetStreamingDownloadRate() const override { return rate; }
    void MergeStreamingPriorities() override { Note("M"); }
    void ServeStreamingRecord(const StreamingBridgeRecord& record, int64_t& lastPiece) override
    {
        lastPiece = int64_t(record.offset);
        // The offset serves as the mark of a notice: Requested(10) is noted as "R10", Stored(1) as
        // "S1".
        Note((record.kind == kStreamingRangeStored ? "S" : "R") + std::to_string(record.offset));
    }

    std::vector<std::string> Noted()
    {
        // The worker adds notes while the test reads, so the caller gets a copy made under the
        // lock.
        std::lock_guard guard(notesLock_);
        return notes_;
    }
    bool HasNoted(std::size_t count) { return Noted().size() >= count; }

    std::atomic<uint8_t> stop{0};
    // Records are served in state 3; the tests set 1 for a session that does not run yet.
    std::atomic<uint32_t> state{3};
    std::atomic<uint32_t> rate{0};
    Thread::Mutex lock;

private:
    void Note(const std::string& what)
    {
        std::lock_guard guard(notesLock_);
        notes_.push_back(what);
    }
    // Separate from the lock given to the bridge, so that noting does not depend on who holds that
    // one.
    std::mutex notesLock_;
    std::vector<std::string> notes_;
};

// The bridge outlives each test, so each one starts with cleared callbacks and ends with a stopped
// bridge.
class DownloaderBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_data = nullptr;
        g_request = nullptr;
        g_activity = nullptr;
        g_registrations = 0;
        // Has to be in place before a test starts the bridge, or the worker would register with
        // the real layer.
        previous_ = ProcessStreamingBridge::SetRegistrarForTesting(&Capture);
    }
    void TearDown() override
    {
        // The bridge stops while Capture is still set, so its deregistration does not reach the
        // previous registrar.
        bridge_.StopAny();
        ProcessStreamingBridge::SetRegistrarForTesting(previous_);
    }

    static bool Registered() { return g_data.load() != nullptr; }
    // The handle is null and the length 1 because NotingHost looks only at the kind and the
    // offset.
    static void Stored(uint64_t offset) { g_data.load()(nullptr, offset, 1); }
    static void Requested(uint64_t offset) { g_request.load()(nullptr, offset, 1); }

    ProcessStreamingBridge& bridge_ = ProcessStreamingBridge::Get();

private:
    ProcessStreamingBridge::Registrar previous_ = nullptr;
};

TEST_F(DownloaderBridge, RequestsQueuedBeforeTheRunAreServedFirstThenOneMergeThenStoredRanges)
{
    NotingHost host;
    host.state = 1;
    ASSERT_TRUE(bridge_.StartFor(host));
    ASSERT_TRUE(Eventually(&Registered));
    Stored(1);
    Stored(2);
    Requested(10);
    Requested(11);
    EXPECT_EQ(bridge_.GetQueuedCountForTesting(), 4u);
    // Gives the worker time to serve something too early; without the wait the check below could
    // pass by chance.
    Thread::Sleep(150);
    EXPECT_TRUE(host.Noted().empty()) << "served before the session runs";
    host.state = 3;
    ASSERT_TRUE(Eventually([&] { return host.HasNoted(5); }));
    // The requests come first although they were queued last, and the two of them share one merge.
    // Each kind keeps its own order.
    EXPECT_EQ(host.Noted(), (std::vector<std::string>{"R10", "R11", "M", "S1", "S2"}));
    // A later request gets a merge of its own.
    Requested(12);
    ASSERT_TRUE(Eventually([&] { return host.HasNoted(7); }));
    EXPECT_EQ(host.Noted()[5], "R12");
    EXPECT_EQ(host.Noted()[6], "M");
    bridge_.StopFor(host);
    EXPECT_FALSE(bridge_.IsStarted());
    EXPECT_EQ(g_data.load(), nullptr) << "Stop deregisters the notices";
}

TEST_F(DownloaderBridge, ASecondDownloadIsRefusedWhileTheFirstKeepsTheBridge)
{
    NotingHost first;
    NotingHost second;
    ASSERT_TRUE(bridge_.StartFor(first));
    EXPECT_FALSE(bridge_.StartFor(second));
    bridge_.StopFor(second);  // not its bridge: nothing happens
    EXPECT_TRUE(bridge_.IsStarted());
    ASSERT_TRUE(Eventually(&Registered));
    // After the refused start and the foreign stop, the notices must still reach the first
    // download.
    Stored(7);
    ASSERT_TRUE(Eventually([&] { return first.HasNoted(1); }));
    EXPECT_TRUE(second.Noted().empty());
    bridge_.StopFor(first);
    EXPECT_FALSE(bridge_.IsStarted());
}

TEST_F(DownloaderBridge, AfterTheStopFlagNoticesAreDroppedAndTheWorkerEnds)
{
    // The host keeps its default state 3, so the worker would serve a record at once; only the
    // stop flag holds the notices back.
    NotingHost host;
    ASSERT_TRUE(bridge_.StartFor(host));
    ASSERT_TRUE(Eventually(&Registered));
    host.stop = 1;
    Stored(1);
    Requested(2);
    EXPECT_EQ(bridge_.GetQueuedCountForTesting(), 0u);
    bridge_.StopFor(host);  // returns once the worker has ended
    EXPECT_TRUE(host.Noted().empty());
    EXPECT_FALSE(bridge_.IsStarted());
}

TEST_F(DownloaderBridge, AfterAStopTheNextDownloadIsServedAndGetsNothingOfTheFirst)
{
    NotingHost first;
    first.state = 1;  // never runs: its records stay queued
    ASSERT_TRUE(bridge_.StartFor(first));
    ASSERT_TRUE(Eventually(&Registered));
    Stored(1);
    // Discards the queued record, which would otherwise be served to the next owner.
    bridge_.StopFor(first);

    NotingHost second;
    ASSERT_TRUE(bridge_.StartFor(second));
    ASSERT_TRUE(Eventually(&Registered));
    EXPECT_EQ(g_registrations.load(), 3) << "registered, cleared, registered again";
    Stored(2);
    ASSERT_TRUE(Eventually([&] { return second.HasNoted(1); }));
    // A record left over from the first download would have time to show up here.
    Thread::Sleep(50);
    EXPECT_EQ(second.Noted(), std::vector<std::string>{"S2"});
    EXPECT_TRUE(first.Noted().empty());
    bridge_.StopFor(second);
}

TEST_F(DownloaderBridge, AStartWhoseThreadCannotBeMadeLeavesTheBridgeIdle)
{
    // This starter is process-wide too, so it is put back before the second start, which shows
    // that the failed one left the bridge usable.
    const ProcessStreamingBridge::ThreadStarter previous =
        ProcessStreamingBridge::SetThreadStarterForTesting(&NoThread);
    NotingHost host;
    EXPECT_FALSE(bridge_.StartFor(host));
    EXPECT_FALSE(bridge_.IsStarted());
    bridge_.StopFor(host);  // no worker to wait for
    // Registration is the worker's task, so without a worker there must be none, not even a
    // clearing call.
    EXPECT_EQ(g_registrations.load(), 0);
    ProcessStreamingBridge::SetThreadStarterForTesting(previous);
    ASSERT_TRUE(bridge_.StartFor(host));
    bridge_.StopFor(host);
}

TEST_F(DownloaderBridge, ThePeerSourceIsBusyWhileTheSessionDownloadsFast)
{
    NotingHost host;
    ASSERT_TRUE(bridge_.StartFor(host));
    ASSERT_TRUE(Eventually(&Registered));
    const Streaming::ActivityQuery busy = g_activity.load();
    EXPECT_FALSE(busy());
    // The border lies between the two values: 5001 counts as busy, 5000 does not. The answer may
    // follow the rate with a delay, hence the waiting.
    host.rate = 5001;
    EXPECT_TRUE(Eventually(busy));
    host.rate = 5000;
    EXPECT_TRUE(Eventually([&] { return !busy(); }));
    host.rate = 9000;
    EXPECT_TRUE(Eventually(busy));
    bridge_.StopFor(host);
    // The rate is still 9000, so the answer is false only because the bridge has stopped. The test
    // kept its own copy of the function, which is still callable after deregistration.
    EXPECT_FALSE(busy());
}

TEST_F(DownloaderBridge, DownloaderShutdownStopsTheBridge)
{
    // First of its steps: no streaming thread may reach a session that the
    // shutdown then ends.
    NotingHost host;
    // A session that does not run keeps the record in the queue, so the count of 0 after the
    // shutdown shows that it was dropped and not served.
    host.state = 1;
    ASSERT_TRUE(bridge_.StartFor(host));
    ASSERT_TRUE(Eventually(&Registered));
    Stored(1);
    Downloader_Shutdown();
    EXPECT_FALSE(bridge_.IsStarted());
    EXPECT_EQ(g_data.load(), nullptr);
    EXPECT_EQ(bridge_.GetQueuedCountForTesting(), 0u);
    EXPECT_TRUE(host.Noted().empty());
}

// The real bridge between two streaming sessions, one after the other: the
// storage's own handle reaches the pieces, and the second download is served
// as the first was. A streaming download set up while another runs fails.
TEST_F(DownloaderBridge, TwoStreamingDownloadsOneAfterTheOtherAreBothServed)
{
    for (int round = 0; round < 2; ++round) {
        StreamingSessionRig rig(StreamingSessionRig::kBlock, 4);
        ASSERT_EQ(rig.Start(), 0u) << round << " " << rig.Session().GetErrorKind();
        EXPECT_TRUE(bridge_.IsStarted());
        ASSERT_TRUE(Eventually(&Registered)) << round;
        if (round == 0) {
            StreamingSessionRig other(StreamingSessionRig::kBlock, 4);
            // The storage error comes from the bridge being taken. Shutting this session down must
            // not stop a bridge it never got.
            EXPECT_EQ(other.Start(), 1u);
            EXPECT_EQ(other.Session().GetErrorKind(), kErrorStorage);
            other.Session().Shutdown();
            EXPECT_TRUE(bridge_.IsStarted()) << "the first keeps the bridge";
        }
        // These notices carry the handle of the storage, unlike the null ones above, because the
        // real session has to find its file by it.
        const File::Handle handle = rig.Handle();
        g_request.load()(handle, rig.At(0), StreamingSessionRig::kBlock * 2);
        g_data.load()(handle, rig.At(0), StreamingSessionRig::kBlock * 2);
        g_data.load()(handle, rig.At(3), 1);
        EXPECT_TRUE(Eventually([&] {
            // The worker changes the session from its own thread, so each look takes the session
            // lock. It is released between two tries, which lets the worker go on.
            std::lock_guard lock(rig.Session().GetSessionLock());
            return rig.Has(0) && rig.Has(1);
        })) << round;
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard lock(rig.Session().GetSessionLock());
            return rig.Session().GetPicker()->GetPriority().size() == 1;
        })) << round;
        // Gives the bridge back; without this the start in the second round would be refused like
        // the one above.
        rig.Session().Shutdown();
        EXPECT_FALSE(bridge_.IsStarted()) << round;
        EXPECT_EQ(g_data.load(), nullptr) << round;
    }
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
