// The connection layer's receive path and idle cost on loopback, each
// beside a baseline in the same run:
//   - one connection, and 32 at once, received through event 4, against a
//     plain thread that waits in poll and reads 64 KiB until recv would
//     block, on sockets with the layer's buffer sizes;
//   - 55 idle connections for 10 s: the network thread's CPU time against
//     the old design's loop (zero-time-out poll, then its sleep rule).
// old_ceiling_Bps is the old design's limit per connection: 3 x 8192 bytes
// per 10 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Glue/NetConn.h"
#include "Support/Loopback.h"

namespace {

namespace DL = Corvalde::Downloader;
namespace Conn = Corvalde::Net::Conn;

constexpr uint64_t kBytesPerConnection = 64ULL << 20;
constexpr double kOldCeiling = 3.0 * 8192 / 0.010;

int MakeListener(uint16_t& port)
{
    return Corvalde::Test::ListenOnLoopback(port, 128);
}

// Writes count bytes to each socket, round-robin, blocking.
void Flood(const std::vector<int>& sockets, uint64_t count)
{
    std::vector<char> block(256 << 10, 'b');
    std::vector<uint64_t> sent(sockets.size(), 0);
    std::vector<pollfd> waits(sockets.size());
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) waits[i] = {sockets[i], short(sent[i] < count ? POLLOUT : 0), 0};
        ::poll(waits.data(), waits.size(), 100);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sent[i] >= count) continue;
            more = true;
            if (!(waits[i].revents & POLLOUT)) continue;
            const ssize_t n = ::send(sockets[i], block.data(), std::min<uint64_t>(block.size(), count - sent[i]),
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent[i] += uint64_t(n);
        }
    }
}

std::atomic<uint64_t> g_received{0};

void Count(Conn::Handle, const Conn::AddressPair*, uint32_t event, void*, const uint8_t*, uint32_t* length)
{
    if (event == Conn::kEventData) g_received += *length;
}

// n connections through the layer, flooded by a raw sender.
void LayerReceive(benchmark::State& state)
{
    const auto n = std::size_t(state.range(0));
    DL::NetConnInit();
    uint16_t port;
    const int listener = MakeListener(port);
    std::vector<int> peers;
    std::vector<Conn::Handle> handles;
    for (std::size_t i = 0; i < n; ++i) {
        handles.push_back(DL::NetConnConnect(htonl(INADDR_LOOPBACK), port, Count, nullptr, nullptr, 0,
                                             Conn::ConnectOptions{0, true}));
        peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (auto _ : state) {
        g_received = 0;
        const uint64_t total = kBytesPerConnection * n;
        std::thread sender(Flood, std::cref(peers), kBytesPerConnection);
        while (g_received.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
        sender.join();
        state.SetBytesProcessed(state.bytes_processed() + int64_t(total));
    }
    state.counters["old_ceiling_Bps"] = kOldCeiling * double(n);
    for (int fd : peers) ::close(fd);
    ::close(listener);
    Conn::Shutdown();
}

// The same over raw non-blocking sockets with the layer's buffer sizes.
void RawReceive(benchmark::State& state)
{
    const auto n = std::size_t(state.range(0));
    uint16_t port;
    const int listener = MakeListener(port);
    std::vector<int> receivers, peers;
    for (std::size_t i = 0; i < n; ++i) {
        const int fd = Corvalde::Test::ConnectToLoopback(port, 8192, 32768);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        receivers.push_back(fd);
        peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (auto _ : state) {
        const uint64_t total = kBytesPerConnection * n;
        std::thread sender(Flood, std::cref(peers), kBytesPerConnection);
        std::thread reader([&] {
            std::vector<uint8_t> buffer(65536);
            std::vector<pollfd> waits(n);
            uint64_t got = 0;
            while (got < total) {
                for (std::size_t i = 0; i < n; ++i) waits[i] = {receivers[i], POLLIN, 0};
                ::poll(waits.data(), waits.size(), 100);
                for (std::size_t i = 0; i < n; ++i) {
                    if (!(waits[i].revents & POLLIN)) continue;
                    ssize_t r;
                    while ((r = ::recv(receivers[i], buffer.data(), buffer.size(), 0)) > 0) got += uint64_t(r);
                }
            }
        });
        reader.join();
        sender.join();
        state.SetBytesProcessed(state.bytes_processed() + int64_t(total));
    }
    state.counters["old_ceiling_Bps"] = kOldCeiling * double(n);
    for (int fd : receivers) ::close(fd);
    for (int fd : peers) ::close(fd);
    ::close(listener);
}

// The network thread's own CPU time, read inside a callback (which runs on
// that thread) at the start and the end of the idle period.
std::atomic<int64_t> g_threadCpuUs{0};

void ReadThreadCpu(Conn::Handle, const Conn::AddressPair*, uint32_t event, void*, const uint8_t*, uint32_t*)
{
    if (event != Conn::kEventData) return;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    g_threadCpuUs = int64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
                    usage.ru_stime.tv_usec;
}

constexpr int kIdleConnections = 55;
constexpr auto kIdleTime = std::chrono::seconds(10);

void LayerIdle(benchmark::State& state)
{
    DL::NetConnInit();
    uint16_t port;
    const int listener = MakeListener(port);
    std::vector<int> peers;
    for (int i = 0; i < kIdleConnections; ++i) {
        DL::NetConnConnect(htonl(INADDR_LOOPBACK), port, ReadThreadCpu, nullptr, nullptr, 0,
                           Conn::ConnectOptions{0, true});
        peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    auto sample = [&] {
        g_threadCpuUs = -1;
        ::send(peers[0], "t", 1, 0);
        while (g_threadCpuUs.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return g_threadCpuUs.load();
    };
    for (auto _ : state) {
        const int64_t before = sample();
        std::this_thread::sleep_for(kIdleTime);
        const int64_t after = sample();
        state.counters["thread_cpu_percent"] = double(after - before) / 1e4 / double(kIdleTime.count());
    }
    for (int fd : peers) ::close(fd);
    ::close(listener);
    Conn::Shutdown();
}

// The old design's idle loop over the same sockets: every turn a
// zero-time-out poll, then a sleep of the smallest wait (100 ms when idle).
void OldLoopIdle(benchmark::State& state)
{
    uint16_t port;
    const int listener = MakeListener(port);
    std::vector<int> sockets, peers;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = Corvalde::Test::ConnectToLoopback(port);
        sockets.push_back(fd);
        peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    for (auto _ : state) {
        std::atomic<int64_t> cpu{0};
        std::thread loop([&] {
            const auto end = std::chrono::steady_clock::now() + kIdleTime;
            std::vector<pollfd> waits(sockets.size());
            uint32_t ioWait = 0;
            while (std::chrono::steady_clock::now() < end) {
                for (std::size_t i = 0; i < sockets.size(); ++i) waits[i] = {sockets[i], POLLIN | POLLOUT, 0};
                const int ready = ::poll(waits.data(), waits.size(), 0);
                // Writable sockets with nothing queued count as nothing to do.
                (void)ready;
                ioWait = std::min<uint32_t>(ioWait + 10, 100);
                std::this_thread::sleep_for(std::chrono::milliseconds(ioWait < 10 ? 10 : ioWait));
            }
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            cpu = int64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
                  usage.ru_stime.tv_usec;
        });
        loop.join();
        state.counters["thread_cpu_percent"] = double(cpu.load()) / 1e4 / double(kIdleTime.count());
    }
    for (int fd : sockets) ::close(fd);
    for (int fd : peers) ::close(fd);
    ::close(listener);
}

BENCHMARK(LayerReceive)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(RawReceive)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(LayerIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OldLoopIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
