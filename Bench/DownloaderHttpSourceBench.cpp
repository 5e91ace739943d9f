// The HTTP piece source against Debian's curl on the same nginx, which the
// streaming tests' harness starts on a free loopback port.
//
// A 256 MiB payload of 1 MiB pieces, one piece file each. The source fetches
// every piece through DownloadURL into a storage wrapper (verified and
// written, as a session keeps them) in a folder on tmpfs; the baseline is
// one curl process fetching the same piece files one after another into
// files of that folder (no --parallel, keep-alive as curl does it). The
// source fetches one piece at a time, so the baseline is sequential too.
// Target: at least 0.8 x curl's throughput.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloadProgressMeter.h"
#include "DownloadSettings.h"
#include "DownloaderRandom.h"
#include "HttpPieceSource.h"
#include "RateMeasure.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "Support/HttpServers.h"
#include "TorrentStorage.h"

namespace {

namespace DL = Corvalde::Downloader;

// Both benchmarks download the same 256 piece files from one local server that is set up on first
// use and kept for the process. The first wires a piece source to storage objects and a host with
// fixed answers, then ticks it until nothing is left; the second starts a single curl with all the
// addresses. Folders and objects are made and removed with the timer paused, and both report the
// payload size as bytes processed, so their throughput can be compared directly.
constexpr uint32_t kPiece = 1 << 20;
constexpr uint32_t kCount = 256;
constexpr uint64_t kTotal = uint64_t(kPiece) * kCount;

struct Servers {
    StreamingTest::HttpHarness harness;
    std::vector<uint8_t> hashes;
    std::string base;

    Servers()
    {
        std::string error;
        // Neither benchmark can run without the server, so a failed start ends the process.
        if (!harness.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        std::vector<char> piece(kPiece);
        uint32_t x = 7;
        // A SHA-1 digest has 20 bytes and piece i has its own at i * 20, so piece 3 uses bytes 60
        // to 79.
        hashes.resize(kCount * 20);
        std::filesystem::create_directories(harness.Root() + "/p");
        for (uint32_t i = 0; i < kCount; ++i) {
            // A linear congruential generator with a fixed start gives the same payload in every
            // run. The top byte is taken because the low bits of such a generator repeat after
            // short periods. x carries on from piece to piece, so the pieces do not simply repeat
            // the first one.
            for (char& b : piece) b = char((x = x * 1103515245 + 12345) >> 24);
            Corvalde::Hash::SHA1::Compute(hashes.data() + i * 20, piece.data(), piece.size());
            // The temporary stream closes at the end of the statement, so the file is complete
            // before anything asks for it. Its name is the bare piece index.
            std::ofstream(harness.Root() + "/p/" + std::to_string(i), std::ios::binary)
                .write(piece.data(), std::streamsize(piece.size()));
        }
        base = harness.Nginx("/p");
    }
};

Servers& TheServers()
{
    // Built by whichever benchmark asks first, before its timed loop, so neither is charged for
    // making the payload.
    static Servers servers;
    return servers;
}

// Answers the source's questions with constants: never stopping, no pieces begun, and all 256
// indexes in the list. The list is a member because GetPieceList returns a reference to it.
class BenchHost final : public DL::PieceSourceHost {
public:
    BenchHost() : list_(DL::MakeIndexList(kCount)) {}
    bool IsStopping() const override { return false; }
    uint32_t GetDownloadRate8s() override { return 0; }
    bool IsFastProfile() const override { return false; }
    void PeerLog(const std::string&) override {}
    bool IsWorkingOnStarted() override { return false; }
    std::vector<uint32_t> GetStartedPieces() override { return {}; }
    const std::vector<uint32_t>& GetPieceList() override { return list_; }
    void PieceComplete(uint32_t) override {}
    const DL::DownloadSettings& GetSettings() const override { return settings_; }

private:
    std::vector<uint32_t> list_;
    DL::DownloadSettings settings_;
};

void HttpPieceSourceFetch(benchmark::State& state)
{
    Servers& servers = TheServers();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "httpsource");
        auto storage = std::make_unique<DL::TorrentStorage>();
        // All pieces go into one file of the full payload size, whereas curl writes one file per
        // piece.
        storage->Initialize({{folder + "/payload.bin", int64_t(kTotal)}}, false, false);
        DL::Testing::RecordingWrapperHost wrapperHost;
        auto wrapper = std::make_unique<DL::StorageWrapper>();
        wrapper->Initialize(&wrapperHost, storage.get(), 16384, servers.hashes.data(), kCount, int32_t(kPiece), 0,
                            true, nullptr, false, false, nullptr);
        wrapperHost.SetState(DL::kStateDownloading);
        BenchHost host;
        DL::RateMeasure measure(20, 1.0);
        DL::DownloadProgressMeter progress{int64_t(kTotal)};
        DL::ServerEntry server;
        server.url = servers.base;
        DL::HttpPieceSource source(host, *wrapper, measure, progress, 20, kPiece, kPiece, kCount, UINT32_MAX,
                                   {server}, nullptr);
        state.ResumeTiming();
        // Ends when everything is stored or the source gives up. The limit of 4 x 256 = 1,024
        // ticks turns a source that makes no progress into an error instead of an endless run.
        for (uint32_t ticks = 0; wrapper->GetAmountLeft() > 0 && !source.IsForbidden() && ticks < 4 * kCount;
             ++ticks) {
            source.Tick();
            // Waits for callbacks between ticks, so the loop does not spin while data is on its
            // way.
            source.WaitForCallbacks(60000);
        }
        source.Tick();
        state.PauseTiming();
        // Checked with the timer paused; a run that used up its ticks or was forbidden is reported
        // as an error and not as a fast result.
        if (wrapper->GetAmountLeft() != 0) state.SkipWithError("incomplete");
        // The wrapper was given a raw pointer to the storage, so it goes first. Both are released
        // before their folder is removed.
        wrapper.reset();
        storage.reset();
        BenchProcess::RemoveTree(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
// Each repetition is a single full download, and only the statistics over the five are printed.
// Wall time is needed because the CPU time of this thread leaves out curl's process and the time
// spent waiting for data.
BENCHMARK(HttpPieceSourceFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

void CurlSequentialFetch(benchmark::State& state)
{
    Servers& servers = TheServers();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "curl");
        // With --fail an HTTP error gives a nonzero exit status; otherwise the error page would be
        // saved and count as success. The noproxy pattern keeps a proxy set in the environment out
        // of the way.
        std::vector<std::string> arguments = {"curl", "--silent", "--fail", "--noproxy", "*"};
        for (uint32_t i = 0; i < kCount; ++i) {
            // curl pairs the outputs with the addresses in order, so each file needs its own
            // --output. With the five leading arguments that makes 5 + 3 x 256 = 773.
            arguments.push_back("--output");
            arguments.push_back(folder + "/" + std::to_string(i));
            arguments.push_back(servers.base + "/" + std::to_string(i));
        }
        state.ResumeTiming();
        // Spawn returns after curl has exited, so the time includes starting the process.
        if (!BenchProcess::Spawn(arguments)) state.SkipWithError("curl failed");
        state.PauseTiming();
        BenchProcess::RemoveTree(folder);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(CurlSequentialFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
