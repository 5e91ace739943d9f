// DownloadURL against plain libcurl on the same nginx, which the harness
// starts on a free loopback port; the served file is written at start-up
// below the harness's temporary folder.
//
// Bulk GET: 256 MiB through an asynchronous DownloadURL into a callback
// that only counts, against one plain easy handle performing the same GET
// into a discarding write callback. Target: at least 0.9 x the baseline.
//
// Small ranged requests: 10,000 asynchronous ranged requests of 16 KiB
// from 2 threads, each waiting on a core event as the streaming transport
// does, against 2 threads each reusing one easy handle for the same
// ranges. Target: at least 0.7 x the baseline in requests per second; the
// hand-over to the URL thread and back is the cost measured: two thread
// wake-ups per request that the baseline does not have, so the ratio falls
// on a machine whose cores are all busy. Compare the medians.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Support/HttpServers.h"
#include "URL/DownloadURL.h"

namespace {

namespace URL = Corvalde::URL;

constexpr std::size_t kBulkSize = std::size_t(256) << 20;
constexpr int kSmallRequests = 10000;
constexpr int kSmallThreads = 2;
constexpr int64_t kSmallSize = 16 << 10;
constexpr int64_t kSmallFileSize = 16 << 20;

struct Servers {
    StreamingTest::HttpHarness harness;
    std::string bulk;
    std::string small;

    Servers()
    {
        std::string error;
        if (!harness.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        std::vector<char> piece(1 << 20);
        uint32_t x = 1;
        for (char& b : piece) b = char(x = x * 1103515245 + 12345);
        {
            std::ofstream out(harness.Root() + "/bulk.bin", std::ios::binary);
            for (std::size_t done = 0; done < kBulkSize; done += piece.size()) out.write(piece.data(), std::streamsize(piece.size()));
        }
        {
            std::ofstream out(harness.Root() + "/small.bin", std::ios::binary);
            for (int64_t done = 0; done < kSmallFileSize; done += int64_t(piece.size()))
                out.write(piece.data(), std::streamsize(piece.size()));
        }
        bulk = harness.Nginx("/bulk.bin");
        small = harness.Nginx("/small.bin");
    }
};

Servers& TheServers()
{
    static Servers servers;
    return servers;
}

// Only counts; OnComplete signals the event.
class Counting : public URL::DownloadCallback {
public:
    explicit Counting(Corvalde::Thread::Event& event) : event_(event) {}
    URL::ByteRange GetByteRange() override { return range; }
    bool OnData(const void*, uint32_t length) override
    {
        bytes += length;
        return true;
    }
    void OnComplete(int32_t code) override
    {
        result = code;
        event_.Signal();
    }
    URL::ByteRange range{-1, -1};
    uint64_t bytes = 0;
    int32_t result = -1;

private:
    Corvalde::Thread::Event& event_;
};

size_t Discard(char*, size_t size, size_t count, void* user)
{
    *static_cast<uint64_t*>(user) += size * count;
    return size * count;
}

int64_t SmallOffset(int i)
{
    return (int64_t(i) * 7919 * kSmallSize) % (kSmallFileSize - kSmallSize);
}

void BulkGetDownloadURL(benchmark::State& state)
{
    const std::string& url = TheServers().bulk;
    Corvalde::Thread::Event event;
    for (auto _ : state) {
        Counting callback(event);
        if (!URL::DownloadURL(url.c_str(), &callback)) state.SkipWithError("not started");
        event.Wait();
        if (callback.result != 0 || callback.bytes != kBulkSize) state.SkipWithError("short body");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkSize));
}
BENCHMARK(BulkGetDownloadURL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true);

void BulkGetPlainCurl(benchmark::State& state)
{
    const std::string& url = TheServers().bulk;
    CURL* easy = curl_easy_init();
    uint64_t bytes = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
    for (auto _ : state) {
        bytes = 0;
        if (curl_easy_perform(easy) != CURLE_OK || bytes != kBulkSize) state.SkipWithError("short body");
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulkSize));
}
BENCHMARK(BulkGetPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true);

void SmallRangesDownloadURL(benchmark::State& state)
{
    const std::string& url = TheServers().small;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<int> failures(kSmallThreads, 0);
        for (int t = 0; t < kSmallThreads; ++t) {
            threads.emplace_back([&, t] {
                Corvalde::Thread::Event event;
                for (int i = t; i < kSmallRequests; i += kSmallThreads) {
                    Counting callback(event);
                    callback.range = {SmallOffset(i), SmallOffset(i) + kSmallSize - 1};
                    if (!URL::DownloadURL(url.c_str(), &callback)) {
                        ++failures[t];
                        continue;
                    }
                    event.Wait();
                    if (callback.result != 0 || callback.bytes != uint64_t(kSmallSize)) ++failures[t];
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int f : failures)
            if (f != 0) state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallRequests);
}
BENCHMARK(SmallRangesDownloadURL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true);

void SmallRangesPlainCurl(benchmark::State& state)
{
    const std::string& url = TheServers().small;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::vector<int> failures(kSmallThreads, 0);
        for (int t = 0; t < kSmallThreads; ++t) {
            threads.emplace_back([&, t] {
                CURL* easy = curl_easy_init();
                uint64_t bytes = 0;
                curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
                curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
                curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
                for (int i = t; i < kSmallRequests; i += kSmallThreads) {
                    const std::string range =
                        std::to_string(SmallOffset(i)) + "-" + std::to_string(SmallOffset(i) + kSmallSize - 1);
                    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
                    bytes = 0;
                    if (curl_easy_perform(easy) != CURLE_OK || bytes != uint64_t(kSmallSize)) ++failures[t];
                }
                curl_easy_cleanup(easy);
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int f : failures)
            if (f != 0) state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSmallRequests);
}
BENCHMARK(SmallRangesPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
