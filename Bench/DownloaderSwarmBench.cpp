// The swarm logic's costs.
//
// 1. Picker build: a picker of 100,000 pieces told about 55 peers' random
//    bitfields (half the bits set), against counting the same bits into a
//    plain vector. Random placement costs a draw and two swaps per count;
//    the picker should stay within 0.25 x of the plain count.
// 2. Next: 10,000 calls on a built picker of 1,000 and of 100,000 pieces;
//    it scans started pieces and the low buckets only, so the larger one
//    should take at most twice as long.
// 3. Backlog: a simulated download whose peers answer after one tick; the
//    largest backlog and the active requests per peer over time, beside the
//    fixed 5 of a backlog that does not follow the rate.
// 4. Requester path: 64 MiB in 16 KiB blocks from 20 simulated peers with
//    the real storage wrapper on tmpfs, endgame included, against writing,
//    reading back and hashing the same pieces through the same storage
//    without a requester. The requester should stay within 0.6 x. The
//    wrapper hashes each piece twice (before the write and after reading it
//    back) and moves a piece that arrived at another piece's place, so
//    WrapperPath, the same blocks fed straight to the wrapper in a random
//    piece order (as rarest first with random ties delivers them), shows
//    what the requester itself adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "Bitfield.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderLog.h"
#include "DownloaderRandom.h"
#include "PiecePicker.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "SwarmSimulator.h"
#include "TorrentStorage.h"

namespace {

namespace DL = Corvalde::Downloader;
namespace Testing = Corvalde::Downloader::Testing;

constexpr uint32_t kPeers = 55;

const std::vector<DL::Bitfield>& Bitfields(uint32_t pieces)
{
    static std::vector<DL::Bitfield> fields;
    static uint32_t made = 0;
    if (made != pieces) {
        DL::SeedRandomForTesting(77);
        fields.assign(kPeers, DL::Bitfield(pieces));
        for (DL::Bitfield& field : fields)
            for (uint32_t i = 0; i < pieces; ++i)
                if (DL::RandomBelow(2)) field.Set(i);
        made = pieces;
    }
    return fields;
}

void BuildPicker(DL::PiecePicker& picker, const std::vector<DL::Bitfield>& fields)
{
    for (const DL::Bitfield& field : fields)
        for (uint32_t i = 0; i < field.Length(); ++i)
            if (field.Test(i)) picker.GotHave(i);
}

void PlainCount(benchmark::State& state)
{
    const std::vector<DL::Bitfield>& fields = Bitfields(100000);
    for (auto _ : state) {
        std::vector<int32_t> counts(100000, 0);
        for (const DL::Bitfield& field : fields)
            for (uint32_t i = 0; i < field.Length(); ++i)
                if (field.Test(i)) ++counts[i];
        benchmark::DoNotOptimize(counts.data());
    }
}

void PickerBuild(benchmark::State& state)
{
    const std::vector<DL::Bitfield>& fields = Bitfields(100000);
    for (auto _ : state) {
        DL::PiecePicker picker(100000, 4);
        BuildPicker(picker, fields);
        benchmark::DoNotOptimize(picker.GetBuckets().data());
    }
}

struct HalfWanted final : DL::PieceWanted {
    const DL::Bitfield* have = nullptr;
    bool WantsPiece(uint32_t piece) const override { return have->Test(piece); }
};

void PickerNext(benchmark::State& state)
{
    const uint32_t pieces = static_cast<uint32_t>(state.range(0));
    const std::vector<DL::Bitfield>& fields = Bitfields(pieces);
    // Past the random first pieces, so that Next ranks by rarity.
    DL::PiecePicker picker(pieces, 0);
    BuildPicker(picker, fields);
    HalfWanted wanted;
    wanted.have = &fields[0];
    for (auto _ : state)
        for (int call = 0; call < 10000; ++call) benchmark::DoNotOptimize(picker.Next(wanted, false));
}

void Backlog(benchmark::State& state)
{
    DL::DownloaderLogConfig::Get().SetEnabled(false);
    const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "swarm-backlog");
    Testing::SwarmResult result;
    for (auto _ : state) {
        Testing::SwarmOptions options;
        // Small blocks: more of them per byte, so the backlog has room to
        // reach its ceiling before the download ends.
        options.pieces = 1024;
        options.pieceLength = 65536;
        options.requestSize = 4096;
        options.peers = 8;
        options.seeds = 8;
        options.answerDelay = 1;
        options.peerSpeedMilli = 1000000;
        options.maxRequests = 100000;
        options.sampleEvery = 10;
        options.check = false;
        options.folder = folder + "/run";
        BenchProcess::RemoveTree(options.folder);
        result = Testing::RunSwarm(options);
        if (!result.complete) state.SkipWithError("the download did not complete");
    }
    std::printf("tick  largest-B  active-per-peer  fixed\n");
    for (const Testing::SwarmSample& sample : result.samples)
        std::printf("%4llu  %9u  %15.1f  %5u\n", static_cast<unsigned long long>(sample.tick), sample.largestBacklog,
                    sample.meanActive, 5u);
    state.counters["largest_B"] = result.maxBacklog;
    BenchProcess::RemoveTree(folder);
}

constexpr uint32_t kPathPieces = 256;
constexpr uint32_t kPathPieceLength = 256 << 10;

void RequesterPath(benchmark::State& state)
{
    DL::DownloaderLogConfig::Get().SetEnabled(false);
    const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "swarm-path");
    for (auto _ : state) {
        Testing::SwarmOptions options;
        options.pieces = kPathPieces;
        options.pieceLength = kPathPieceLength;
        options.peers = 20;
        options.seeds = 20;
        options.check = false;
        options.folder = folder + "/run";
        BenchProcess::RemoveTree(options.folder);
        BenchProcess::RemoveTree(options.folder + ".ref");
        const Testing::SwarmResult result = Testing::RunSwarm(options);
        if (!result.complete || result.endgameRequests == 0) state.SkipWithError("no complete download with endgame");
        state.SetIterationTime(result.downloadSeconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPathPieces * kPathPieceLength);
    BenchProcess::RemoveTree(folder);
}

void StoragePath(benchmark::State& state)
{
    const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "swarm-storage");
    std::vector<uint8_t> piece(kPathPieceLength);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> back(kPathPieceLength);
    const uint64_t total = uint64_t(kPathPieces) * kPathPieceLength;
    for (auto _ : state) {
        BenchProcess::RemoveTree(folder + "/run");
        std::filesystem::create_directories(folder + "/run");
        const uint64_t third = total / 3;
        std::vector<DL::MetaInfo::FileEntry> files = {{folder + "/run/first.bin", int64_t(third)},
                                                      {folder + "/run/second.bin", int64_t(third)},
                                                      {folder + "/run/third.bin", int64_t(total - 2 * third)}};
        const auto started = std::chrono::steady_clock::now();
        DL::TorrentStorage storage;
        if (!storage.Initialize(files, false, false)) state.SkipWithError("cannot open the files");
        uint8_t digest[20];
        for (uint32_t i = 0; i < kPathPieces; ++i) {
            const uint64_t at = uint64_t(i) * kPathPieceLength;
            if (!storage.Write(at, piece.data(), kPathPieceLength) ||
                storage.Read(at, back.data(), kPathPieceLength, 1) != int32_t(kPathPieceLength))
                state.SkipWithError("storage failed");
            Corvalde::Hash::SHA1::Compute(digest, back.data(), back.size());
            benchmark::DoNotOptimize(digest);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(total));
    BenchProcess::RemoveTree(folder);
}

void WrapperPath(benchmark::State& state)
{
    DL::DownloaderLogConfig::Get().SetEnabled(false);
    const std::string folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "swarm-wrapper");
    const uint64_t total = uint64_t(kPathPieces) * kPathPieceLength;
    std::vector<uint8_t> payload(total);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> hashes(std::size_t(kPathPieces) * 20);
    for (uint32_t i = 0; i < kPathPieces; ++i)
        Corvalde::Hash::SHA1::Compute(hashes.data() + i * 20, payload.data() + uint64_t(i) * kPathPieceLength,
                                      kPathPieceLength);
    for (auto _ : state) {
        BenchProcess::RemoveTree(folder + "/run");
        std::filesystem::create_directories(folder + "/run");
        const uint64_t third = total / 3;
        std::vector<DL::MetaInfo::FileEntry> files = {{folder + "/run/first.bin", int64_t(third)},
                                                      {folder + "/run/second.bin", int64_t(third)},
                                                      {folder + "/run/third.bin", int64_t(total - 2 * third)}};
        Testing::RecordingWrapperHost host;
        host.state = DL::kStateDownloading;
        volatile uint8_t stop = 0;
        const auto started = std::chrono::steady_clock::now();
        DL::TorrentStorage storage;
        if (!storage.Initialize(files, false, false)) state.SkipWithError("cannot open the files");
        DL::StorageWrapper wrapper;
        wrapper.Initialize(&host, &storage, 16384, hashes.data(), kPathPieces, int32_t(kPathPieceLength), 0, true,
                           &stop, false, false, nullptr);
        DL::SeedRandomForTesting(5);
        std::vector<uint32_t> order = DL::MakeIndexList(kPathPieces);
        DL::Shuffle(order);
        for (const uint32_t i : order)
            while (wrapper.HasInactiveRequests(i)) {
                const DL::BlockRequest block = wrapper.NewRequest(i);
                wrapper.PieceCameIn(i, block.begin, payload.data() + uint64_t(i) * kPathPieceLength + block.begin,
                                    block.length, false);
            }
        if (wrapper.GetAmountLeft() != 0) state.SkipWithError("the wrapper did not complete");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(total));
    BenchProcess::RemoveTree(folder);
}

}  // namespace

BENCHMARK(PlainCount)->Unit(benchmark::kMillisecond);
BENCHMARK(PickerBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(PickerNext)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Backlog)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StoragePath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WrapperPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RequesterPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
