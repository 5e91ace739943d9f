// The background threads' pop pattern, the switch, pacing, serving with
// the real threads, and the rate meter on a fake clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Corvalde/Sys/Time.h"
#include "Platform/Clock.h"
#include "StreamingLayerFixture.h"

namespace StreamingTest {
namespace {

using Streaming::RangeEntry;
using Streaming::Request;
constexpr uint32_t B = kStreamingBlockSize;

class StreamingBackgroundTest : public StreamingLayerFixture {
protected:
    void Queue(File::Handle handle, uint32_t requestClass, uint32_t block, Streaming::Waiter* waiter = nullptr)
    {
        ASSERT_TRUE(layer->QueueRequest(handle, requestClass,
                                        RangeEntry{block * B, B, block * B, B, Streaming::kRangeMissing}, waiter));
    }

    // Takes the next request and serves it with a fetch that always works.
    int32_t TakeAndServe()
    {
        Request* request = layer->TakeNext(0);
        if (request == nullptr) return -1;
        const int32_t requestClass = int32_t(request->requestClass);
        layer->ServeRequest(request, 0, [](const Streaming::FetchRequest&) { return true; });
        return requestClass;
    }
};

TEST_F(StreamingBackgroundTest, ThePopPatternCarriesItsRotationOver)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    for (uint32_t i = 0; i < 4; ++i) Queue(handle, 0, 0);
    for (uint32_t i = 0; i < 3; ++i) Queue(handle, 1, 1);
    for (uint32_t i = 0; i < 2; ++i) Queue(handle, 2, 2);
    std::vector<int32_t> order;
    // Class 2 has a request when the rotation next reaches it: 0 is empty
    // by then, and the rotation index has moved on from the first cycle.
    for (int32_t c; (c = TakeAndServe()) >= 0;) order.push_back(c);
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 0, 2, 0, 1, 0, 1, 2}));
    // Class 3 comes after the foreground group, the background group last
    // and in its own pattern.
    for (uint32_t c : {6u, 5u, 4u, 4u, 4u, 3u}) Queue(handle, c, 3);
    order.clear();
    for (int32_t c; (c = TakeAndServe()) >= 0;) order.push_back(c);
    EXPECT_EQ(order, (std::vector<int32_t>{3, 4, 5, 4, 6, 4}));
    Calls::Close(*stack, handle);
}

TEST_F(StreamingBackgroundTest, TheSwitchOffTakesNothingAndCancelsClassesThreeToSix)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    layer->SetBackgroundDownload(false, false);
    Queue(handle, 5, 0);
    EXPECT_EQ(layer->TakeNext(0), nullptr);
    layer->SetBackgroundDownload(true, false);
    for (uint32_t c : {0u, 3u, 6u}) Queue(handle, c, c == 0 ? 1 : c == 3 ? 2 : 3);
    layer->SetBackgroundDownload(false, true);
    // Queued requests stay counted; the cancelled ones' blocks are missing
    // again, the foreground one's stay requested.
    EXPECT_EQ(layer->GetQueueLength(3), 1u);
    EXPECT_EQ(layer->GetQueueLength(6), 1u);
    const std::vector<uint32_t> states = States(handle);
    EXPECT_EQ(states[0], uint32_t(Streaming::kBlockMissing));
    EXPECT_EQ(states[1], uint32_t(Streaming::kBlockRequested));
    EXPECT_EQ(states[2], uint32_t(Streaming::kBlockMissing));
    EXPECT_EQ(states[3], uint32_t(Streaming::kBlockMissing));
    Request* request = layer->TakeNext(0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->requestClass, 0u);
    EXPECT_EQ(request->kind, uint32_t(Streaming::kRequestDownload));
    layer->ServeRequest(request, 0, [](const Streaming::FetchRequest&) { return true; });
    request = layer->TakeNext(0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind, uint32_t(Streaming::kRequestCancelled));
    EXPECT_TRUE(request->stop.load());
    layer->ServeRequest(request, 0, [](const Streaming::FetchRequest&) { return true; });
    Calls::Close(*stack, handle);
}

TEST_F(StreamingBackgroundTest, AFailedRequestIsRequeuedUnlessAReaderWaits)
{
    File::Handle handle = OpenStreamed("Data/a.bin");
    const auto failing = [](const Streaming::FetchRequest&) { return false; };
    Queue(handle, 4, 0);
    Request* request = layer->TakeNext(0);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(layer->ServeRequest(request, 0, failing));
    EXPECT_EQ(layer->GetQueueLength(4), 1u);
    auto* waiter = new Streaming::Waiter();
    Queue(handle, 0, 1, waiter);
    request = layer->TakeNext(0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->requestClass, 0u);
    EXPECT_FALSE(layer->ServeRequest(request, 0, failing));
    EXPECT_FALSE(waiter->Wait());
    delete waiter;
    EXPECT_EQ(States(handle)[1], uint32_t(Streaming::kBlockMissing));
    Calls::Close(*stack, handle);
}

bool gActive = true;
bool Active() { return gActive; }

TEST_F(StreamingBackgroundTest, PacingGrowsToTheLimitAndForegroundResetsIt)
{
    layer->SetRateLimit(5000, 1000);
    EXPECT_EQ(layer->GetPacing().step, 5u);
    layer->SetRateLimit(5000, 0);  // a step count of 0 leaves the step
    EXPECT_EQ(layer->GetPacing().step, 5u);
    layer->RegisterCallbacks(nullptr, nullptr, &Active);
    gActive = true;
    uint32_t previous = 0;
    while (previous < 5000) {
        const int64_t gap = 5000 - int64_t(previous);
        const uint32_t expected = 5u * (1 + (gap < 350) + (gap < 250) + (gap < 150) + (gap < 50));
        const uint32_t pause = layer->PacingTime(6);
        ASSERT_EQ(pause - previous, expected) << "at " << previous;
        previous = pause;
    }
    EXPECT_LT(previous, 5025u);
    EXPECT_EQ(layer->PacingTime(6), previous);  // no growth at or past the limit
    // Below class 6, or with the downloader idle: the manifests' pause.
    EXPECT_EQ(layer->PacingTime(5), 100u);
    gActive = false;
    EXPECT_EQ(layer->PacingTime(6), 100u);
    File::Handle handle = OpenStreamed("Data/a.bin");
    for (uint32_t requestClass : {0u, 3u}) {
        layer->SetPacingForTesting({5000, 5, 4000});
        Queue(handle, requestClass, 0);
        EXPECT_EQ(TakeAndServe(), int32_t(requestClass));
        EXPECT_EQ(layer->GetPacing().pause, 0u) << requestClass;
    }
    layer->SetPacingForTesting({5000, 5, 4000});
    Queue(handle, 6, 0);
    EXPECT_EQ(TakeAndServe(), 6);
    EXPECT_EQ(layer->GetPacing().pause, 4000u);
    layer->SetRateLimit(1000, 1000);  // the pause is cut to a lower limit
    EXPECT_EQ(layer->GetPacing().pause, 1000u);
    layer->RegisterCallbacks(nullptr, nullptr, nullptr);
    Calls::Close(*stack, handle);
}

TEST_F(StreamingBackgroundTest, ThePreloadSleepParameter)
{
    for (const auto& [text, expected] : std::vector<std::pair<std::string, uint32_t>>{
             {"300", 300}, {"-5", 0}, {"0", 0}, {"5000", 5000}}) {
        Manifests::Get().SetParameter("bgpreloadsleep", text);
        EXPECT_EQ(layer->PacingTime(4), expected) << text;
    }
}

// The real threads: both serve at once when two requests are queued.
TEST_F(StreamingBackgroundTest, TheThreadsServeSideBySide)
{
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t inFlight = 0, most = 0;
    const Streaming::Fetch copy = TestRequestServer::CopyFrom(references.at("Data/a.bin"));
    layer->SetBackgroundFetch([&](const Streaming::FetchRequest& request) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            most = std::max(most, ++inFlight);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight >= 2; });
        }
        const bool ok = copy(request);
        std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
        return ok;
    });
    ASSERT_TRUE(layer->StartBackground());
    // Both alive, so that the first can wake the second.
    for (int i = 0; i < 500 && layer->AliveMask() != 3u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    File::Handle handle = OpenStreamed("Data/a.bin");
    std::vector<uint8_t> out(kABinSize);
    uint32_t count = uint32_t(kABinSize);
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 0, count, 0));
    EXPECT_EQ(out, Reference("Data/a.bin"));
    EXPECT_EQ(most, 2u);
    Calls::Close(*stack, handle);
    EXPECT_TRUE(layer->StopBackground());
    EXPECT_EQ(layer->AliveMask(), 0u);
}

// A read arriving during a 5,000-ms pause after a class-6 request is
// served at once.
TEST_F(StreamingBackgroundTest, AForegroundReadIsServedDuringAPause)
{
    Manifests::Get().SetParameter("bgpreloadsleep", "5000");
    std::atomic<uint32_t> served{0};
    layer->SetBackgroundFetch([&, copy = TestRequestServer::CopyFrom(references.at("Data/a.bin"))](
                                  const Streaming::FetchRequest& request) {
        ++served;
        return copy(request);
    });
    ASSERT_TRUE(layer->StartBackground());
    for (int i = 0; i < 500 && layer->AliveMask() != 3u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    File::Handle handle = OpenStreamed("Data/a.bin");
    Queue(handle, 6, 0);
    Queue(handle, 6, 1);
    layer->SignalWork();
    for (int i = 0; i < 500 && served.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(served.load(), 1u);
    const auto started = std::chrono::steady_clock::now();
    std::vector<uint8_t> out(100);
    uint32_t count = 100;
    ASSERT_TRUE(Calls::ReadAt(*stack, handle, out.data(), 4 * B, count, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
    Calls::Close(*stack, handle);
    EXPECT_TRUE(layer->StopBackground());
}

std::atomic<uint64_t> gNanoseconds{0};
const Corvalde::Platform::ClockSource kClock = {[] { return gNanoseconds.load(); },
                                                []() -> int64_t { return int64_t(gNanoseconds.load()); }};
struct Reported {
    uint64_t stored;
    uint32_t rate;
};
std::vector<Reported> gReports;
void Record(uint64_t, uint64_t, uint64_t stored, uint32_t rate) { gReports.push_back({stored, rate}); }

class StreamingRateMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gNanoseconds = 1000000000ull;
        Corvalde::Platform::SetClockForTesting(&kClock);
        Corvalde::Time::RecalibrateForTesting();
        gReports.clear();
        meter.SetFormatterForTesting(&Record);
        meter.Reset();
    }
    void TearDown() override
    {
        Corvalde::Platform::SetClockForTesting(nullptr);
        Corvalde::Time::RecalibrateForTesting();
    }
    void Advance(uint32_t ms) { gNanoseconds += uint64_t(ms) * 1000000u; }

    Streaming::RateMeter meter;
};

TEST_F(StreamingRateMeterTest, SamplesEvery101MillisecondsInARingOf51)
{
    meter.SetActive(true);
    meter.TakeSample();
    const uint32_t index = meter.Index();
    Advance(100);
    meter.AddStoredBytes(1000);
    EXPECT_EQ(meter.Index(), index);  // under 101 ms since the current sample
    Advance(1);
    meter.AddStoredBytes(1000);
    EXPECT_EQ(meter.Index(), index + 1);
    EXPECT_EQ(meter.SampleAt(meter.Index()).bytes, 2000u);
    for (uint32_t i = 0; i < 60; ++i) {
        Advance(101);
        meter.AddStoredBytes(101);
    }
    // Wrapped around the 51 samples.
    EXPECT_EQ(meter.Index(), (index + 61) % Streaming::RateMeter::kSamples);
    // 101 bytes every 101 ms over the ring (the current sample left out).
    EXPECT_EQ(meter.Rate(), 1000u);
}

TEST_F(StreamingRateMeterTest, TheRateAgainstTheStartTimeAndItsZeroCases)
{
    EXPECT_EQ(meter.Rate(), 0u);  // an empty ring
    const uint32_t start = meter.startTime.load();
    // One sample besides the current one: the walks meet, and the sample
    // after it is taken against the start time.
    Advance(200);
    meter.TakeSample();  // index 1: {0, start + 200}
    Advance(300);
    meter.stored.store(500);
    meter.TakeSample();  // index 2 (current)
    EXPECT_EQ(meter.SampleAt(2).time - start, 500u);
    EXPECT_EQ(meter.Rate(), 500u * 1000 / 500);
    // Slow downloads do not read as stalled: 1 byte in 101 ms.
    Advance(101);
    meter.stored.store(501);
    meter.TakeSample();
    Advance(101);
    meter.TakeSample();
    EXPECT_GT(meter.Rate(), 0u);
}

TEST_F(StreamingRateMeterTest, NoReportWhileInactiveOrInTheFirstFiveSeconds)
{
    Advance(200);
    meter.AddStoredBytes(100);
    EXPECT_TRUE(gReports.empty());  // inactive
    meter.SetActive(true);
    for (uint32_t t = 0; t < 4600; t += 200) {
        Advance(200);
        meter.AddStoredBytes(100);
    }
    EXPECT_TRUE(gReports.empty());
    Advance(200);
    meter.AddStoredBytes(100);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].stored, 2500u);
    EXPECT_GT(gReports[0].rate, 0u);
}

}  // namespace
}  // namespace StreamingTest
