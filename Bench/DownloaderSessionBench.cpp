// One pass of the BitTorrent session's main loop with no timer due, for a
// session with 55 idle connections behind a manager whose
// ProcessConnections visits 55 objects, against a loop that locks the same
// recursive core mutex and makes 55 virtual calls. Target: a pass costs at
// most 3 x the baseline.
//
// Wake latency: from WakeLoop to the start of the pass's connection work,
// with the loop running on its own thread; the median is printed beside the
// 10-ms sleep that a sleeping loop would wait at most.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "BitTorrentSession.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloaderLog.h"
#include "MetaInfo.h"
#include "TorrentWriter.h"

namespace {

namespace DL = Corvalde::Downloader;

constexpr int kConnections = 55;

struct Idle {
    virtual ~Idle() = default;
    virtual void Visit() {}
};

std::vector<std::unique_ptr<Idle>> MakeIdle()
{
    std::vector<std::unique_ptr<Idle>> objects;
    for (int i = 0; i < kConnections; ++i)
        objects.push_back(std::make_unique<Idle>());
    return objects;
}

std::atomic<uint64_t> g_processedAt{0};
// Only the wake-latency run stamps its passes: the clock read is no part of
// the visit the idle pass is measured against.
std::atomic<bool> g_stampPasses{false};

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct IdleConnections final : DL::SessionConnections {
    std::vector<std::unique_ptr<Idle>> objects = MakeIdle();
    Corvalde::Thread::Mutex lock;
    bool Listen(uint16_t, bool) override { return true; }
    void Reopen() override {}
    void Close() override {}
    bool IsClosed() const override { return false; }
    bool ProcessConnections() override
    {
        if (g_stampPasses.load(std::memory_order_relaxed))
            g_processedAt.store(NowNs(), std::memory_order_release);
        std::lock_guard guard(lock);
        for (auto& object : objects)
            object->Visit();
        return true;
    }
    void Rechoke() override {}
    std::vector<DL::PeerInfo> CollectPeerRecords(bool, DL::HttpPieceSource*) override { return {}; }
    void DumpConnectionInfo() override {}
    uint32_t CountConnections() const override { return kConnections; }
    uint32_t CountIncoming() const override { return 0; }
    uint32_t CountInterested() const override { return 0; }
    bool HadIncoming() const override { return true; }
    uint32_t GetSeenPeerCount() const override { return 0; }
    void SetUploadLimit(uint32_t) override {}
    void SetDownloadLimit(uint32_t) override {}
    bool StartConnection(const DL::PeerAddress&) override { return false; }
    bool IsAtConnectionLimit() const override { return true; }
};

struct BenchSession {
    std::string root;
    DL::MetaInfo info;
    std::atomic<uint8_t> stop{0}, shared{0}, allowed{1}, active{1};
    std::unique_ptr<DL::BitTorrentSession> session;

    BenchSession()
    {
        char pattern[] = "/tmp/session-bench-XXXXXX";
        root = mkdtemp(pattern);
        std::ofstream(root + "/payload.bin") << std::string(1 << 20, 'p');
        std::string bytes, error;
        DL::Testing::MakeTorrent(root + "/payload.bin", 262144, {{"announce", ""}}, bytes, error);
        DL::ParseMetaInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info, &error);
        DL::DownloaderLogConfig::Get().SetEnabled(false);
        DL::SetConnectionsFactory([](DL::BitTorrentSession&) -> std::unique_ptr<DL::SessionConnections> {
            return std::make_unique<IdleConnections>();
        });
        DL::DownloadSettings settings;
        settings.saveFolderMode = 0;
        settings.saveFolder = root + "/out";
        settings.trackerDisabled = 1;
        settings.noAnnounceTimer = 1;
        settings.sendLocalAddress = 0;
        settings.downloadDisabled = 1;
        session = std::make_unique<DL::BitTorrentSession>(DL::SessionCallbacks{}, 0, nullptr);
        session->Initialize(settings, &stop, &shared, &allowed, &active, info, nullptr, 0, nullptr);
        session->BeginRun();
    }
    ~BenchSession()
    {
        session->Shutdown();
        session.reset();
        DL::SetConnectionsFactory(nullptr);
        std::filesystem::remove_all(root);
    }
};

void BM_RunPassIdle(benchmark::State& state)
{
    BenchSession bench;
    for (int i = 0; i < 3; ++i)
        bench.session->RunPass();
    for (auto _ : state) {
        std::lock_guard guard(bench.session->GetSessionLock());
        bench.session->RunPass();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunPassIdle);

void BM_LockAnd55VirtualCalls(benchmark::State& state)
{
    Corvalde::Thread::Mutex lock;
    std::vector<std::unique_ptr<Idle>> objects = MakeIdle();
    for (auto _ : state) {
        std::lock_guard guard(lock);
        for (auto& object : objects) {
            object->Visit();
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockAnd55VirtualCalls);

void BM_WakeLatency(benchmark::State& state)
{
    BenchSession bench;
    g_stampPasses = true;
    std::thread loop([&] { bench.session->Run(); });
    std::vector<double> samples;
    for (auto _ : state) {
        // Let the loop settle into its wait first.
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
        const uint64_t before = g_processedAt.load(std::memory_order_acquire);
        const uint64_t woken = NowNs();
        bench.session->WakeLoop();
        uint64_t seen;
        while ((seen = g_processedAt.load(std::memory_order_acquire)) == before || seen < woken)
            std::this_thread::yield();
        samples.push_back(double(seen - woken) / 1e6);
    }
    bench.stop = 1;
    bench.session->WakeLoop();
    loop.join();
    g_stampPasses = false;
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["sleep_ms"] = 10.0;
}
BENCHMARK(BM_WakeLatency)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
