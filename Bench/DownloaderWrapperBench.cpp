// The storage wrapper's three heavy paths against what they cannot avoid
// doing, each pair in the same run over a warm page cache:
//
// 1. Start-up check: hashing a 1 GiB payload of 256 KiB pieces (three files,
//    pieces across both boundaries) against sha1sum of the same files,
//    spawned here. Target >= 0.9 x sha1sum's throughput. The counters show,
//    for information, what a 1-ms sleep per piece would add and the
//    background pacing of 250 ms per piece.
// 2. Arrival: the same payload in 16 KiB blocks through PieceCameIn (write,
//    read-back, SHA-1) into preallocated files, against pwrite + pread +
//    SHA-1 of the same pieces. Target >= 0.8 x.
// 3. Meta data: save and load with 100,000 pieces (half of them had and
//    placed, the rest holes) against compress + uncompress + crc32 of the
//    same raw bytes. Target >= 0.8 x.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderLog.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "TorrentStorage.h"

namespace {

namespace DL = Corvalde::Downloader;
namespace Hash = Corvalde::Hash;

constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr uint32_t kPieceLength = 256 << 10;
// 2^30 / 2^18 = 4096 pieces with no remainder, so the code never handles a short last piece.
constexpr uint32_t kPieceCount = static_cast<uint32_t>(kTotal / kPieceLength);
constexpr uint32_t kBlock = 16384;
// Neither this size nor kFirst + kSecond is a multiple of the piece length, which makes pieces
// cross files. Piece 1525 starts at 399769600 and has 242745 bytes in the first file and 19399 in
// the second; piece 2670 crosses the next boundary.
constexpr uint64_t kFirst = 400 * 1000 * 1000 + 12345;
constexpr uint64_t kSecond = 300 * 1000 * 1000 + 6789;

// The third length is what remains, so the three always add up to kTotal. Both folders use this
// layout, so a torrent offset falls in the same file and position in each.
std::vector<DL::MetaInfo::FileEntry> Layout(const std::string& folder)
{
    return {{folder + "/one.bin", static_cast<int64_t>(kFirst)},
            {folder + "/two.bin", static_cast<int64_t>(kSecond)},
            {folder + "/three.bin", static_cast<int64_t>(kTotal - kFirst - kSecond)}};
}

// The payload in memory and as complete files, its digests, and a second
// folder that the arrivals write into.
struct Payload {
    // Parent of "done" and "fed"; removing it in the destructor clears both.
    std::string base;
    std::vector<uint8_t> bytes;
    // Flat array of 20-byte SHA-1 digests; piece i's digest starts at i * 20.
    std::vector<uint8_t> hashes;
    // Complete files under their final names, written once here and then only read by the start-up
    // check and sha1sum.
    std::vector<DL::MetaInfo::FileEntry> complete;
    // Only paths and lengths; the arrival benchmarks delete and remake these files before each
    // pass.
    std::vector<DL::MetaInfo::FileEntry> target;

    // There is no benchmark state to report to here, so any failure to set up aborts the program.
    Payload()
    {
        DL::DownloaderLogConfig::Get().SetEnabled(false);
        base = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "wrapper-bench");
        if (base.empty() || ::mkdir((base + "/done").c_str(), 0700) != 0 || ::mkdir((base + "/fed").c_str(), 0700) != 0)
            std::abort();
        bytes.resize(kTotal);
        // A xorshift generator: the state must not start at zero, or it would stay zero. The
        // constant start makes the payload the same in every run, and kTotal is a multiple of 8,
        // so the last copy ends exactly at the buffer's end.
        uint64_t x = 88172645463325252ull;
        for (uint64_t at = 0; at < kTotal; at += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(bytes.data() + at, &x, 8);
        }
        hashes.resize(std::size_t(kPieceCount) * 20);
        for (uint32_t i = 0; i < kPieceCount; ++i)
            Hash::SHA1::Compute(hashes.data() + std::size_t(i) * 20, bytes.data() + uint64_t(i) * kPieceLength,
                                kPieceLength);
        complete = Layout(base + "/done");
        target = Layout(base + "/fed");
        // Offset of the current file within the payload. The files are consecutive slices of
        // `bytes`, so they must be written in layout order.
        uint64_t at = 0;
        for (const auto& entry : complete) {
            const int fd = ::open(entry.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const uint64_t length = static_cast<uint64_t>(entry.length);
            for (uint64_t done = 0; done < length;) {
                // At most 16 MiB per call, and a short write continues where it stopped. A failed
                // open is caught here as well, since writing to descriptor -1 returns -1.
                const ssize_t wrote = ::write(fd, bytes.data() + at + done, std::min<uint64_t>(length - done, 1 << 24));
                if (wrote <= 0) std::abort();
                done += static_cast<uint64_t>(wrote);
            }
            ::close(fd);
            at += length;
        }
    }
    ~Payload() { BenchProcess::RemoveTree(base); }
};

// Built on the first call and kept until the program exits. Callers fetch it before their timing
// loop, so filling 1 GiB and hashing it is not measured, and a run of only the meta data
// benchmarks never builds it.
Payload& Shared()
{
    static Payload payload;
    return payload;
}

// `bytes` is the amount per iteration. Call it after the loop, when iterations() is the full
// count.
void Throughput(benchmark::State& state, uint64_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void StartupCheck(benchmark::State& state)
{
    Payload& payload = Shared();
    for (auto _ : state) {
        // Storage, host and wrapper are new in each iteration, so no result of an earlier check is
        // carried over in them; making and destroying them is part of the measured time.
        DL::TorrentStorage storage;
        if (!storage.Initialize(payload.complete, false, false)) state.SkipWithError("storage");
        DL::Testing::RecordingWrapperHost host;
        DL::StorageWrapper wrapper;
        wrapper.Initialize(&host, &storage, kBlock, payload.hashes.data(), kPieceCount, kPieceLength, 0, true, nullptr,
                           false, false, nullptr);
        // Nothing left means that every piece matched its digest. Without this test, a check that
        // rejected pieces would still yield a figure.
        if (wrapper.GetAmountLeft() != 0) state.SkipWithError("pieces not found");
    }
    Throughput(state, kTotal);
    // Computed, not measured: 4096 pieces x 1 ms = 4.096 s here, and 4096 x 250 ms = 1024 s for
    // the next counter.
    state.counters["sleep_1ms_per_piece_s"] = kPieceCount * 0.001;
    state.counters["background_250ms_per_piece_s"] = kPieceCount * 0.25;
}

// One process hashes the three files in turn, so process start-up is included. It gives one digest
// per file where the start-up check makes one per piece, over the same number of bytes.
void Sha1sum(benchmark::State& state)
{
    Payload& payload = Shared();
    std::vector<std::string> command = {"sha1sum"};
    for (const auto& entry : payload.complete) command.push_back(entry.path);
    for (auto _ : state)
        if (!BenchProcess::Spawn(command)) state.SkipWithError("sha1sum failed");
    Throughput(state, kTotal);
}

// Fresh preallocated ".part" files for the next run, outside the timing.
void Reset(const std::vector<DL::MetaInfo::FileEntry>& files)
{
    // Only deletes; the callers make the new files afterwards. Both names are removed because an
    // earlier pass can leave a file under either, and unlinking an absent name merely fails, which
    // is ignored.
    for (const auto& entry : files) {
        ::unlink((entry.path + DL::kPartSuffix).c_str());
        ::unlink(entry.path.c_str());
    }
}

void Arrival(benchmark::State& state)
{
    Payload& payload = Shared();
    for (auto _ : state) {
        state.PauseTiming();
        Reset(payload.target);
        // Held by pointer so that both objects can be destroyed at the end of the pass while the
        // timer is stopped.
        auto storage = std::make_unique<DL::TorrentStorage>();
        if (!storage->Initialize(payload.target, true, false)) state.SkipWithError("storage");
        DL::Testing::RecordingWrapperHost host;
        auto wrapper = std::make_unique<DL::StorageWrapper>();
        wrapper->Initialize(&host, storage.get(), kBlock, payload.hashes.data(), kPieceCount, kPieceLength, 0, true,
                            nullptr, false, false, nullptr);
        wrapper->SetSource(DL::kSourcePeer);
        state.ResumeTiming();
        for (uint32_t i = 0; i < kPieceCount; ++i) {
            const uint8_t* piece = payload.bytes.data() + uint64_t(i) * kPieceLength;
            for (uint32_t n = 0; n < kPieceLength / kBlock; ++n) {
                // The request comes first, and its begin and length select the bytes handed to
                // PieceCameIn. Each piece takes 262144 / 16384 = 16 rounds, 65536 for the payload.
                const DL::BlockRequest block = wrapper->NewRequest(i);
                if (!wrapper->PieceCameIn(i, block.begin, piece + block.begin, block.length, false))
                    state.SkipWithError("arrival refused");
            }
        }
        // The host must have recorded exactly one completion, so a pass that left a piece
        // unfinished is not reported as a good figure.
        if (host.completions != 1) state.SkipWithError("not complete");
        state.PauseTiming();
        // The wrapper goes first because it was given a pointer to the storage.
        wrapper.reset();
        storage.reset();
        // The timer has to run again before the loop ends its pass, as the benchmark library stops
        // it itself after the last one.
        state.ResumeTiming();
    }
    Throughput(state, kTotal);
}

// What an arrival cannot avoid: write the piece, read it back, hash it.
void PwritePreadSha1(benchmark::State& state)
{
    Payload& payload = Shared();
    // One piece-sized buffer for all passes, so its allocation is not timed.
    std::vector<uint8_t> back(kPieceLength);
    for (auto _ : state) {
        state.PauseTiming();
        Reset(payload.target);
        std::vector<int> fds;
        for (const auto& entry : payload.target) {
            fds.push_back(::open((entry.path + DL::kPartSuffix).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
            // Sets the full length before timing starts, so the timed writes never extend a file.
            if (fds.back() < 0 || ::ftruncate(fds.back(), entry.length) != 0) state.SkipWithError("open");
        }
        state.ResumeTiming();
        // The same split at the file boundaries that the storage makes.
        auto each = [&](uint64_t offset, uint32_t length, auto call) {
            // `begin` is where file f starts in the torrent and `done` how much of the range is
            // handled. For piece 1525 the callback gets file 0 with done 0, count 242745, at
            // 399769600, then file 1 with done 242745, count 19399, at 0.
            uint64_t begin = 0, done = 0;
            for (std::size_t f = 0; f < fds.size() && done < length; ++f) {
                const uint64_t end = begin + static_cast<uint64_t>(payload.target[f].length);
                // False when the range starts beyond this file, which is then passed over. After
                // the first match, offset + done equals the next file's start, so the following
                // part begins at position 0.
                if (offset + done < end) {
                    const uint64_t count = std::min<uint64_t>(length - done, end - (offset + done));
                    call(fds[f], done, count, offset + done - begin);
                    done += count;
                }
                begin = end;
            }
        };
        for (uint32_t i = 0; i < kPieceCount; ++i) {
            const uint64_t offset = uint64_t(i) * kPieceLength;
            const uint8_t* piece = payload.bytes.data() + offset;
            each(offset, kPieceLength, [&](int fd, uint64_t done, uint64_t count, uint64_t at) {
                // A short transfer counts as a failure, here and in the read below; neither is
                // retried.
                if (::pwrite(fd, piece + done, count, static_cast<off_t>(at)) != static_cast<ssize_t>(count))
                    state.SkipWithError("pwrite");
            });
            // Starts only after the whole piece is written, so `back` holds all parts before the
            // hash is taken over it.
            each(offset, kPieceLength, [&](int fd, uint64_t done, uint64_t count, uint64_t at) {
                if (::pread(fd, back.data() + done, count, static_cast<off_t>(at)) != static_cast<ssize_t>(count))
                    state.SkipWithError("pread");
            });
            uint8_t digest[20];
            Hash::SHA1::Compute(digest, back.data(), back.size());
            // Shows that the split wrote and read the right places, since a misplaced part would
            // change the digest.
            if (std::memcmp(digest, payload.hashes.data() + std::size_t(i) * 20, 20) != 0) state.SkipWithError("sha1");
        }
        state.PauseTiming();
        for (int fd : fds) ::close(fd);
        state.ResumeTiming();
    }
    Throughput(state, kTotal);
}

// 100,000 pieces of 1 KiB in one ".part" file of which the first half is
// on disk: the check finds those pieces, the rest are holes.
constexpr uint32_t kMetaPieces = 100000;
// Smaller than kBlock, so a piece is less than one full block. The whole file would be 102400000
// bytes.
constexpr uint32_t kMetaPieceLength = 1024;

// Host and storage are declared before the wrapper that gets pointers to them, so they are
// destroyed after it.
struct MetaSetup {
    std::string folder;
    std::vector<DL::MetaInfo::FileEntry> files;
    std::vector<uint8_t> hashes;
    DL::Testing::RecordingWrapperHost host;
    DL::TorrentStorage storage;
    DL::StorageWrapper wrapper;

    MetaSetup()
    {
        DL::DownloaderLogConfig::Get().SetEnabled(false);
        folder = BenchProcess::MakeFolder(BenchProcess::TmpfsBase(), "meta-bench");
        files = {{folder + "/data.bin", int64_t(kMetaPieces) * kMetaPieceLength}};
        // All pieces are zeros, so one digest is computed and copied to the other 99999 places.
        const std::vector<uint8_t> piece(kMetaPieceLength, 0);
        hashes.resize(std::size_t(kMetaPieces) * 20);
        Hash::SHA1::Compute(hashes.data(), piece.data(), piece.size());
        for (uint32_t i = 1; i < kMetaPieces; ++i) std::memcpy(hashes.data() + std::size_t(i) * 20, hashes.data(), 20);
        const int fd = ::open((files[0].path + DL::kPartSuffix).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file is lengthened to 51200000 bytes without writing data, and such a range reads as
        // zeros, so pieces 0 to 49999 match. It must not reach full length: the second half would
        // then read as zeros too, match as well and leave no holes.
        if (fd < 0 || ::ftruncate(fd, int64_t(kMetaPieces / 2) * kMetaPieceLength) != 0) std::abort();
        ::close(fd);
        if (!storage.Initialize(files, false, false)) std::abort();
        wrapper.Initialize(&host, &storage, kBlock, hashes.data(), kMetaPieces, kMetaPieceLength, 0, true, nullptr,
                           false, true, nullptr);
        host.state = DL::kStateDownloading;  // only a download saves its meta data
        // Confirms the 50000 to 50000 split that the save, the load and the zlib baseline all work
        // on.
        if (wrapper.GetPlaces().size() != kMetaPieces / 2 || wrapper.GetHoles().size() != kMetaPieces / 2) std::abort();
    }
    // The body runs while the wrapper and storage still exist: the trailer is cleared, then the
    // files are closed, and only then is the folder removed.
    ~MetaSetup()
    {
        storage.SetTrailer(nullptr, 0);
        storage.CloseAll();
        BenchProcess::RemoveTree(folder);
    }
};

// One setup serves all four meta data benchmarks, so each works on the same places, holes and
// bitfield whichever of them run.
MetaSetup& SharedMeta()
{
    static MetaSetup setup;
    return setup;
}

void MetaDataSaveLoad(benchmark::State& state)
{
    MetaSetup& setup = SharedMeta();
    for (auto _ : state) {
        if (!setup.wrapper.SaveMetaData()) state.SkipWithError("save");
        // A new host and wrapper each time, so what `loaded` knows has to come through the storage
        // and not from the wrapper that saved.
        DL::Testing::RecordingWrapperHost host;
        DL::StorageWrapper loaded;
        loaded.Initialize(&host, &setup.storage, kBlock, setup.hashes.data(), kMetaPieces, kMetaPieceLength, 0, true,
                          nullptr, false, true, nullptr);
        // Without this test, a pass in which the meta data was not accepted would still be timed
        // as a load.
        if (!loaded.MetaDataLoaded()) state.SkipWithError("load");
    }
}

// The two halves alone, for where the time goes.
void MetaDataSave(benchmark::State& state)
{
    MetaSetup& setup = SharedMeta();
    // The wrapper's pieces do not change between passes, so each one saves the same state.
    for (auto _ : state)
        if (!setup.wrapper.SaveMetaData()) state.SkipWithError("save");
}

void MetaDataLoad(benchmark::State& state)
{
    MetaSetup& setup = SharedMeta();
    // One untimed save puts meta data in place, so this benchmark does not depend on another
    // having run before it.
    if (!setup.wrapper.SaveMetaData()) state.SkipWithError("save");
    for (auto _ : state) {
        DL::Testing::RecordingWrapperHost host;
        DL::StorageWrapper loaded;
        loaded.Initialize(&host, &setup.storage, kBlock, setup.hashes.data(), kMetaPieces, kMetaPieceLength, 0, true,
                          nullptr, false, true, nullptr);
        if (!loaded.MetaDataLoaded()) state.SkipWithError("load");
    }
}

void CompressUncompressCrc(benchmark::State& state)
{
    MetaSetup& setup = SharedMeta();
    // The raw arrays are built before the loop, so the baseline times only zlib's work. Places
    // take 8 bytes each, 400000 in all, and holes 4 bytes each, 200000 in all.
    std::string places, holes;
    for (const auto& [piece, place] : setup.wrapper.GetPlaces()) {
        const uint32_t pair[2] = {piece, place};
        places.append(reinterpret_cast<const char*>(pair), sizeof pair);
    }
    for (uint32_t hole : setup.wrapper.GetHoles()) holes.append(reinterpret_cast<const char*>(&hole), 4);
    const std::string have = setup.wrapper.GetHaveBitfield() + '\0';
    // Takes the CRC so far and continues it, so chained calls give the same value as one CRC over
    // the joined strings. The chain starts at 0.
    auto crcOf = [](const std::string& bytes, uint32_t crc) {
        return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    };
    // Compressed and back; the loading side's CRC runs over what it decompressed.
    auto roundTrip = [&](const std::string& raw, uint32_t crc) {
        crc = crcOf(raw, crc);
        // compressBound gives the largest size the packed data can have, so compress cannot run
        // out of room.
        std::string packed(compressBound(raw.size()), '\0');
        // Holds the buffer's capacity going in and the packed length coming out. uncompress must
        // get this value, because `packed` itself keeps its full size.
        uLongf packedSize = packed.size();
        if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                     raw.size()) != Z_OK)
            state.SkipWithError("compress");
        std::string back(raw.size(), '\0');
        uLongf backSize = back.size();
        if (uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize, reinterpret_cast<const Bytef*>(packed.data()),
                       packedSize) != Z_OK)
            state.SkipWithError("uncompress");
        // The second CRC covers the unpacked copy, so each array is summed twice per pass, once
        // for saving and once for loading.
        return crcOf(back, crc);
    };
    for (auto _ : state) {
        // Evaluated from the inside out: places, then holes, each through zlib, then the bitfield
        // twice by CRC alone, since it is not compressed.
        const uint32_t crc = crcOf(have, crcOf(have, roundTrip(holes, roundTrip(places, 0))));  // have: saved and loaded
        benchmark::DoNotOptimize(crc);
    }
}

// Real time is essential here: the hashing happens in a child process, whose CPU time does not
// count as this process's own.
BENCHMARK(Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(StartupCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Three passes exactly. Left to itself, the library would pick the count from the timed part,
// which leaves out remaking the files.
BENCHMARK(PwritePreadSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Arrival)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// No fixed count from here on: the library repeats these short passes until it has enough time
// measured.
BENCHMARK(CompressUncompressCrc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MetaDataSaveLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MetaDataSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MetaDataLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
