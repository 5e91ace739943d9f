// The peer wire on loopback with real sockets, each figure beside a
// baseline in the same run and the old design ceiling of one request per
// 10-ms pass (16 KiB x 100 per second):
//   - leech: the WireHarness (pipeline 256, blocks counted, not stored)
//     downloading 256 MiB over one connection from a seeder here that
//     answers each request at once from memory;
//   - seed: the harness serving 64 MiB from a torrent on disk to a raw
//     leecher here that keeps 256 requests outstanding;
//   - baseline: the same piece messages streamed unasked over one raw
//     socket pair (the receiver with the layer's buffer sizes) to a
//     receiver that waits in poll and reads until recv would block.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "DownloaderLog.h"
#include "RecordingWrapperHost.h"
#include "StorageWrapper.h"
#include "Support/Loopback.h"
#include "TorrentStorage.h"
#include "WireHarness.h"

namespace {

namespace DL = Corvalde::Downloader;

constexpr uint32_t kBlock = 16384;
constexpr uint32_t kPieceLength = 262144;
constexpr uint64_t kLeechBytes = 256ULL << 20;
constexpr double kOldCeiling = kBlock * 100.0;
// The connection layer's socket buffer sizes, which the baseline's
// receiving socket takes as well: both ends then wait on the same kernel
// buffers.
constexpr int kLayerReceiveBuffer = 8192, kLayerSendBuffer = 32768;
const std::array<uint8_t, 20> kInfoHash{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};

uint32_t Big32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool ReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n, size -= size_t(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n, size -= size_t(n);
    }
    return true;
}

std::string Handshake(const char* peerId)
{
    std::string bytes = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
    bytes.append(reinterpret_cast<const char*>(kInfoHash.data()), 20);
    return bytes + peerId;
}

// A piece message head for block number b of a torrent of 256-KiB pieces.
void PieceHead(uint8_t* head, uint32_t index, uint32_t begin)
{
    Put32(head, kBlock + 9);
    head[4] = 7;
    Put32(head + 5, index);
    Put32(head + 9, begin);
}

// An empty (or complete) torrent of `bytes` in a temporary folder under
// its storage wrapper; hashes are those of zero pieces, never checked when
// blocks are only counted.
struct BenchTorrent {
    explicit BenchTorrent(uint64_t bytes, bool complete)
        : folder(std::filesystem::temp_directory_path() / ("wirebench." + std::to_string(::getpid()))),
          count(uint32_t(bytes / kPieceLength)), hashes(size_t(count) * 20)
    {
        std::filesystem::create_directories(folder);
        const std::string path = (folder / "payload.bin").string();
        std::vector<char> piece(kPieceLength);
        for (uint32_t i = 0; i < kPieceLength; ++i) piece[i] = char(i * 2654435761u >> 24);
        for (uint32_t i = 0; i < count; ++i)
            Corvalde::Hash::SHA1::Compute(hashes.data() + size_t(i) * 20, piece.data(), kPieceLength);
        if (complete) {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            for (uint32_t i = 0; i < count && file; ++i) std::fwrite(piece.data(), 1, piece.size(), file);
            if (file) std::fclose(file);
        }
        wrapperHost.infoHash = kInfoHash;
        wrapperHost.state = DL::kStateDownloading;
        storage.SetTrailerOwner(kInfoHash);
        storage.Initialize({{path, int64_t(bytes)}}, false, false);
        wrapper.Initialize(&wrapperHost, &storage, kBlock, hashes.data(), count, int32_t(kPieceLength), 0, complete,
                           nullptr, false, false, nullptr);
    }
    ~BenchTorrent() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    uint32_t count;
    std::vector<uint8_t> hashes;
    DL::Testing::RecordingWrapperHost wrapperHost;
    DL::TorrentStorage storage;
    DL::StorageWrapper wrapper;
};

// The benchmark's seeder: answers every request at once from memory.
void Seeder(int listener, uint32_t pieces)
{
    const int fd = Corvalde::Test::AcceptWithin(listener, 10000);
    if (fd < 0) return;
    std::vector<uint8_t> message(13 + kBlock, 'p');
    uint8_t handshake[68];
    if (!ReadAll(fd, handshake, 68)) return void(::close(fd));
    std::string hello = Handshake("-BENCH0-seeder000001");
    std::string bitfield(4, '\0');
    Put32(reinterpret_cast<uint8_t*>(bitfield.data()), pieces / 8 + 1);
    hello += bitfield + char(5) + std::string(pieces / 8, '\xFF');
    hello += std::string("\0\0\0\1\1", 5);
    WriteAll(fd, hello.data(), hello.size());
    std::vector<uint8_t> in(1 << 16);
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) break;
        have += size_t(n);
        size_t at = 0;
        while (have - at >= 4) {
            const uint32_t length = Big32(&in[at]);
            if (have - at < 4 + size_t(length)) break;
            if (length == 13 && in[at + 4] == 6) {
                // One send per message, as the baseline's writer does.
                PieceHead(message.data(), Big32(&in[at + 5]), Big32(&in[at + 9]));
                if (!WriteAll(fd, message.data(), message.size())) return void(::close(fd));
            }
            at += 4 + length;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
    }
    ::close(fd);
}

void WireLeech(benchmark::State& state)
{
    constexpr uint64_t total = kLeechBytes;
    DL::DownloaderLogConfig::Get().SetEnabled(false);
    for (auto _ : state) {
        state.PauseTiming();
        BenchTorrent torrent(total, false);
        uint16_t port = 0;
        const int listener = Corvalde::Test::ListenOnLoopback(port);
        std::thread seeder(Seeder, listener, torrent.count);
        DL::Testing::WireHarnessOptions options;
        options.countOnly = true;
        DL::Testing::WireHarness harness(torrent.wrapper, kInfoHash, options);
        state.ResumeTiming();
        harness.Connect(INADDR_LOOPBACK, port);
        harness.Start();
        while (!harness.IsComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.PauseTiming();
        harness.Stop();
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        state.ResumeTiming();
        seeder.detach();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.counters["old_ceiling_Bps"] = kOldCeiling;
}

// The raw leecher: keeps 256 requests outstanding and reads the pieces.
void RawLeecher(uint16_t port, uint32_t pieces, std::atomic<uint64_t>& received)
{
    const int fd = Corvalde::Test::ConnectToLoopback(port);
    if (fd < 0) return;
    const std::string hello = Handshake("-BENCH0-leecher00001") + std::string("\0\0\0\1\2", 5);
    WriteAll(fd, hello.data(), hello.size());
    const uint32_t blocks = pieces * (kPieceLength / kBlock);
    uint32_t next = 0, answered = 0;
    bool unchoked = false;
    std::vector<uint8_t> in(1 << 20);
    size_t have = 0;
    bool handshake = false;
    while (answered < blocks) {
        while (unchoked && next < blocks && next - answered < 256) {
            uint8_t request[17];
            Put32(request, 13);
            request[4] = 6;
            Put32(request + 5, next / (kPieceLength / kBlock));
            Put32(request + 9, next % (kPieceLength / kBlock) * kBlock);
            Put32(request + 13, kBlock);
            WriteAll(fd, request, 17);
            ++next;
        }
        const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
        if (n <= 0) break;
        have += size_t(n);
        size_t at = 0;
        if (!handshake) {
            if (have < 68) continue;
            handshake = true;
            at = 68;
        }
        while (have - at >= 4) {
            const uint32_t length = Big32(&in[at]);
            if (have - at < 4 + size_t(length)) break;
            if (length > 0 && in[at + 4] == 1) unchoked = true;
            if (length > 9 && in[at + 4] == 7) ++answered, received += length - 9;
            at += 4 + length;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
    }
    ::close(fd);
}

void WireSeed(benchmark::State& state)
{
    const uint64_t total = 64ULL << 20;
    DL::DownloaderLogConfig::Get().SetEnabled(false);
    BenchTorrent torrent(total, true);
    for (auto _ : state) {
        state.PauseTiming();
        const uint16_t port = Corvalde::Test::FreeLoopbackPort();
        DL::Testing::WireHarness harness(torrent.wrapper, kInfoHash, {});
        harness.Listen(port);
        harness.Start();
        std::atomic<uint64_t> received{0};
        state.ResumeTiming();
        RawLeecher(port, torrent.count, received);
        state.PauseTiming();
        harness.Stop();
        if (received != total) state.SkipWithError("the leecher did not get every block");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.counters["old_ceiling_Bps"] = kOldCeiling;
}

// The same piece messages, unasked, to a receiver that polls and reads
// until recv would block.
void RawBaseline(benchmark::State& state)
{
    constexpr uint64_t total = kLeechBytes;
    for (auto _ : state) {
        uint16_t port = 0;
        const int listener = Corvalde::Test::ListenOnLoopback(port);
        const int receiver = Corvalde::Test::ConnectToLoopback(port, kLayerReceiveBuffer, kLayerSendBuffer);
        const int sender = Corvalde::Test::AcceptWithin(listener, 5000);
        std::thread writer([sender] {
            std::vector<uint8_t> message(13 + kBlock, 'p');
            for (uint64_t sent = 0, b = 0; sent < total; sent += kBlock, ++b) {
                PieceHead(message.data(), uint32_t(b / (kPieceLength / kBlock)), uint32_t(b % (kPieceLength / kBlock) * kBlock));
                if (!WriteAll(sender, message.data(), message.size())) break;
            }
        });
        const uint64_t wanted = total / kBlock * (13 + kBlock);
        std::vector<uint8_t> in(1 << 20);
        uint64_t got = 0;
        while (got < wanted) {
            pollfd wait{receiver, POLLIN, 0};
            ::poll(&wait, 1, 1000);
            for (;;) {
                const ssize_t n = ::recv(receiver, in.data(), in.size(), MSG_DONTWAIT);
                if (n <= 0) break;
                got += uint64_t(n);
            }
        }
        writer.join();
        ::close(sender);
        ::close(receiver);
        ::close(listener);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.counters["old_ceiling_Bps"] = kOldCeiling;
}

BENCHMARK(WireLeech)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(WireSeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(RawBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
