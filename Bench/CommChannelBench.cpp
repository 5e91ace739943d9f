// The channel's send path against a baseline measured in the same run;
// "ratio" is the baseline time over ours, so 1.0 is as fast and the target
// is at least 0.5.
//
// ProgressSend: 100,000 progress headers sent without reply through a
// connected client channel, against the same 4 + 52 bytes written with two
// send calls on a raw socket. Both go to one in-process loopback reader,
// which answers the channel's handshake and drains every connection.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "CommChannel/ClientChannel.h"
#include "Support/Loopback.h"

namespace {

namespace CC = Corvalde::CommChannel;
using Clock = std::chrono::steady_clock;

constexpr int kSends = 100000;

int32_t Ignore(const CC::CommMessage&, void*) { return 0; }

// Accepts connections on a free loopback port; each one is drained on a
// thread of its own, after its handshake (if it starts with one) is
// answered.
class Reader {
public:
    Reader()
    {
        listener_ = Corvalde::Test::ListenOnLoopback(port_);
        if (listener_ < 0) std::abort();
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~Reader()
    {
        stop_ = true;
        acceptor_.join();
        for (std::thread& drain : drains_) drain.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    void AcceptLoop()
    {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1) continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) drains_.emplace_back([connection] { Drain(connection); });
        }
    }
    static void Drain(int connection)
    {
        std::vector<uint8_t> buffer(1 << 16);
        std::size_t got = 0;
        while (got < 56) {
            const ssize_t n = recv(connection, buffer.data() + got, 56 - got, 0);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        CC::CommBuf first{};
        if (got == 56) std::memcpy(&first, buffer.data() + 4, sizeof first);
        if (got == 56 && CC::CodeOf(first) == 0x7000) {
            uint8_t answer[56] = {52};
            send(connection, answer, sizeof answer, MSG_NOSIGNAL);
        }
        while (recv(connection, buffer.data(), buffer.size(), 0) > 0) {
        }
        close(connection);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> drains_;
};

CC::CommBuf Progress(uint32_t done)
{
    CC::CommBuf header{};
    header.code = 0x8003;
    header.parameters[0] = done;
    header.parameters[1] = 1000000;
    return header;
}

void BM_ProgressSend(benchmark::State& state)
{
    Reader reader;
    CC::CClientChannel channel;
    channel.SetMessageHandler(&Ignore, nullptr);
    Corvalde::Thread::ThreadRecord* thread = nullptr;
    if (channel.Connect(reader.Port(), "127.0.0.1", &thread) != 0) {
        state.SkipWithError("the channel did not connect");
        return;
    }
    const int raw = Corvalde::Test::ConnectToLoopback(reader.Port());
    if (raw < 0) std::abort();

    double ours = 0, baseline = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kSends; ++i) {
            CC::CommBuf header = Progress(uint32_t(i));
            if (channel.Send(header, nullptr, nullptr, nullptr) != 0) std::abort();
        }
        ours += std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        for (int i = 0; i < kSends; ++i) {
            CC::CommBuf header = Progress(uint32_t(i));
            header.requestId = uint32_t(102 + i);
            const uint32_t length = sizeof header;
            if (send(raw, &length, sizeof length, MSG_NOSIGNAL) != 4 ||
                send(raw, &header, sizeof header, MSG_NOSIGNAL) != ssize_t(sizeof header))
                std::abort();
        }
        baseline += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["ratio"] = baseline / ours;
    state.counters["sends_per_s"] =
        benchmark::Counter(static_cast<double>(kSends) * static_cast<double>(state.iterations()) / ours);
    close(raw);
    Corvalde::Thread::Release(thread);
}
BENCHMARK(BM_ProgressSend)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
