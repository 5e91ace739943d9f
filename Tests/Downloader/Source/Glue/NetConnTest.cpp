#include "Glue/NetConn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Glue/HttpGet.h"
#include "Support/Loopback.h"
#include "Platform/Resolver.h"

namespace Corvalde::Downloader {
namespace {

namespace Conn = Net::Conn;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Waits up to ms for the condition, checking every millisecond.
bool WaitUntil(const std::function<bool()>& condition, int ms = 10000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A plain loopback listener for the other end of a connection.
class RawListener {
public:
    explicit RawListener(int backlog = 128) : fd_(Corvalde::Test::ListenOnLoopback(port, backlog))
    {
        if (fd_ < 0) ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    ~RawListener() { ::close(fd_); }
    // -1 when nothing arrives in time.
    int Accept(int ms = 5000) { return Corvalde::Test::AcceptWithin(fd_, ms); }
    uint16_t port = 0;

private:
    int fd_ = -1;
};

// Reads until count bytes arrived or ms passed.
std::string ReadPeer(int fd, std::size_t count, int ms = 5000)
{
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[65536];
    while (out.size() < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, std::size_t(n));
    }
    return out;
}

// Records what the layer tells one owner.
struct Owner {
    std::mutex mutex;
    std::vector<uint32_t> events;
    std::vector<std::string> deliveries;
    std::string data;
    std::vector<Conn::Handle> handles;
    std::vector<std::thread::id> threads;
    Conn::AddressPair addresses{};
    uint32_t consumeFirst = UINT32_MAX;  // consume at most this much of the first delivery
    std::function<void(Conn::Handle, uint32_t)> onEvent;

    std::size_t Count(uint32_t event)
    {
        std::lock_guard lock(mutex);
        return std::size_t(std::count(events.begin(), events.end(), event));
    }
    std::string Data()
    {
        std::lock_guard lock(mutex);
        return data;
    }
};

void OwnerCallback(Conn::Handle handle, const Conn::AddressPair* addresses, uint32_t event, void* user,
                   const uint8_t* bytes, uint32_t* length)
{
    auto* owner = static_cast<Owner*>(user);
    {
        std::lock_guard lock(owner->mutex);
        owner->events.push_back(event);
        owner->handles.push_back(handle);
        owner->threads.push_back(std::this_thread::get_id());
        if (addresses != nullptr) owner->addresses = *addresses;
        if (event == Conn::kEventData) {
            uint32_t take = *length;
            if (owner->deliveries.empty()) take = std::min(take, owner->consumeFirst);
            owner->deliveries.emplace_back(reinterpret_cast<const char*>(bytes), *length);
            owner->data.append(reinterpret_cast<const char*>(bytes), take);
            *length = take;
        }
    }
    if (owner->onEvent) owner->onEvent(handle, event);
}

class NetConn : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NetConnInit(), 1); }
    void TearDown() override
    {
        Conn::Shutdown();
        Platform::SetResolverForTesting(nullptr);
    }
    // Owners outlive the layer, which may still call them after a test body.
    Owner& MakeOwner() { return owners_.emplace_back(); }
    static Conn::Handle ConnectNow(uint16_t port, Owner& owner, const void* first = nullptr, uint32_t length = 0)
    {
        return NetConnConnect(kLoopback, port, OwnerCallback, &owner, first, length,
                              Conn::ConnectOptions{0, true});
    }

private:
    std::deque<Owner> owners_;
};

// A retired slot that is reused leaves its old handle stale: the queries
// give their unknown values and sends go nowhere.
TEST_F(NetConn, StaleHandleAfterReuse)
{
    RawListener peer;
    Owner& owner = MakeOwner();
    const Conn::Handle old = Conn::NewConn();
    ASSERT_NE(old, 0u);
    ASSERT_TRUE(Conn::Retire(old));
    Conn::Handle reused = 0;
    for (int i = 0; i < 64 && reused == 0; ++i) {
        const Conn::Handle h = ConnectNow(peer.port, owner);
        if ((h & 0xFFFF) == (old & 0xFFFF)) reused = h;
    }
    ASSERT_NE(reused, 0u);
    EXPECT_NE(reused, old);
    ASSERT_TRUE(WaitUntil([&] { return !NetConnIsClosed(reused); }));
    EXPECT_TRUE(NetConnIsClosed(old));
    EXPECT_EQ(Conn::GetPendingBytes(old), -1);
    NetConnSend(old, "lost", 4);
    NetConnClose(old);
    EXPECT_FALSE(NetConnIsClosed(reused));
    EXPECT_FALSE(Conn::Retire(old));
}

// Data given to Connect goes out first, a send made while the connect is
// still queued follows it, both only after event 1.
TEST_F(NetConn, QueuedSendsFollowFirstDataAfterConnect)
{
    RawListener peer;
    Owner& owner = MakeOwner();
    const Conn::Handle h = NetConnConnect(kLoopback, peer.port, OwnerCallback, &owner, "first|", 6);
    ASSERT_NE(h, 0u);
    NetConnSend(h, "second", 6);
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadPeer(fd, 12), "first|second");
    EXPECT_EQ(owner.Count(Conn::kEventConnected), 1u);
    NetConnSend(h, "|third", 6);
    EXPECT_EQ(ReadPeer(fd, 6), "|third");
    ::close(fd);
}

// An owner that consumes 3 of 10 bytes gets the other 7 in front of the
// next bytes.
TEST_F(NetConn, UnconsumedBytesComeBackFirst)
{
    RawListener peer;
    Owner& owner = MakeOwner();
    owner.consumeFirst = 3;
    const Conn::Handle h = ConnectNow(peer.port, owner);
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "0123456789", 10, 0), 10);
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(Conn::kEventData) == 1; }));
    ASSERT_EQ(::send(fd, "abcde", 5, 0), 5);
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(Conn::kEventData) == 2; }));
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.deliveries[0], "0123456789");
    EXPECT_EQ(owner.deliveries[1], "3456789abcde");
    EXPECT_EQ(owner.data, "0123456789abcde");
    (void)h;
    ::close(fd);
}

// Forty connects in progress hold queued connects back; a queued one that
// is closed gets event 2 and never a socket; as the count falls the queued
// ones start 250 ms apart.
TEST_F(NetConn, FortyInProgressHoldBackPacedConnects)
{
    // A listener whose accept queue is full drops further SYNs, so those
    // connects stay in progress.
    RawListener full(0);
    Owner& stuck = MakeOwner();
    std::vector<Conn::Handle> started;
    // The first few complete into the accept queue, later than they start:
    // top up until forty stay in progress.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 80 && Conn::GetConnectsInProgressForTesting() < 40; ++i)
            started.push_back(ConnectNow(full.port, stuck));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (Conn::GetConnectsInProgressForTesting() == 40) break;
    }
    std::vector<Conn::Handle> inProgress;
    for (Conn::Handle h : started) {
        uint32_t state;
        bool hasSocket;
        if (Conn::GetRecordInfo(h, state, hasSocket, nullptr) && state == Conn::kStateConnecting)
            inProgress.push_back(h);
    }
    ASSERT_EQ(Conn::GetConnectsInProgressForTesting(), 40u);

    RawListener peer;
    Owner& queued = MakeOwner();
    Owner& closedEarly = MakeOwner();
    const Conn::Handle a = NetConnConnect(kLoopback, peer.port, OwnerCallback, &queued, nullptr, 0);
    const Conn::Handle b = NetConnConnect(kLoopback, peer.port, OwnerCallback, &queued, nullptr, 0);
    const Conn::Handle c = NetConnConnect(kLoopback, peer.port, OwnerCallback, &closedEarly, nullptr, 0);
    NetConnClose(c);
    ASSERT_TRUE(WaitUntil([&] { return closedEarly.Count(Conn::kEventClosed) == 1; }));
    EXPECT_EQ(closedEarly.events, std::vector<uint32_t>{Conn::kEventClosed});

    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(queued.Count(Conn::kEventConnected), 0u);
    EXPECT_TRUE(NetConnIsClosed(a));
    EXPECT_TRUE(NetConnIsClosed(b));

    NetConnClose(inProgress[0]);
    NetConnClose(inProgress[1]);
    ASSERT_TRUE(WaitUntil([&] { return queued.Count(Conn::kEventConnected) >= 1; }));
    const auto first = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return queued.Count(Conn::kEventConnected) == 2; }));
    EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(200));
}

// A second listener on a port fails; idling closes the socket and
// activating opens it again.
TEST_F(NetConn, SetListeningClosesAndReopens)
{
    const uint16_t port = Corvalde::Test::FreeLoopbackPort();
    Owner& owner = MakeOwner();
    ASSERT_TRUE(NetConnListen(port, OwnerCallback, &owner, true));
    EXPECT_FALSE(NetConnListen(port, OwnerCallback, &owner, true));

    auto connects = [&] {
        const int fd = Corvalde::Test::ConnectToLoopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    ASSERT_TRUE(NetConnSetListening(port, false, true));
    EXPECT_FALSE(connects());
    ASSERT_TRUE(NetConnSetListening(port, true, true));
    EXPECT_TRUE(connects());
    EXPECT_TRUE(WaitUntil([&] { return owner.Count(Conn::kEventConnected) == 1; }));
}

// Without any connection or listener the counts are 0 and there is no
// dump text; the counters since the start keep counting.
TEST_F(NetConn, StatsWithNothingOpenAndTheDumpText)
{
    Conn::ConnStats stats{};
    stats.dumpSequence = 12345;
    ASSERT_TRUE(Conn::GetStats(stats));
    EXPECT_EQ(stats.dumpSequence, 12345u);
    EXPECT_EQ(stats.dumpText, nullptr);
    for (uint32_t word : {stats.outgoingOpen, stats.incomingOpen, stats.open, stats.closing, stats.connecting,
                          stats.listeners})
        EXPECT_EQ(word, 0u);

    const uint16_t port = Corvalde::Test::FreeLoopbackPort();
    Owner& server = MakeOwner();
    Owner& client = MakeOwner();
    ASSERT_TRUE(NetConnListen(port, OwnerCallback, &server, false));
    ConnectNow(port, client);
    // The accepted half can be told before the dialling half has completed.
    ASSERT_TRUE(WaitUntil([&] {
        return server.Count(Conn::kEventConnected) == 1 && client.Count(Conn::kEventConnected) == 1;
    }));
    ASSERT_TRUE(Conn::GetStats(stats));
    EXPECT_EQ(stats.connectsStarted, 1u);
    EXPECT_EQ(stats.accepted, 1u);
    EXPECT_EQ(stats.listenersOpened, 1u);
    EXPECT_EQ(stats.outgoingOpen, 1u);
    EXPECT_EQ(stats.incomingOpen, 1u);
    EXPECT_EQ(stats.open, 2u);
    EXPECT_EQ(stats.listeners, 1u);
    EXPECT_NE(stats.dumpSequence, 12345u);
    ASSERT_NE(stats.dumpText, nullptr);
    const std::string text = stats.dumpText;
    EXPECT_EQ(text.rfind("[L:6] 0.0.0.0:" + std::to_string(port) + "\n", 0), 0u) << text;
    EXPECT_NE(text.find("[c:5] " + std::to_string(port) + " -> 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" -> 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << text;

    uint32_t code, time;
    ASSERT_TRUE(Conn::GetAddressHistory(kLoopback, port, code, time));
    EXPECT_EQ(code, Conn::kHistoryConnected);
}

// With slot 0 reserved, the 65th record of a new table doubles it.
TEST_F(NetConn, SixtyFifthRecordGrowsTheTable)
{
    if (Conn::GetTableSizeForTesting() != 64) GTEST_SKIP() << "the table grew in an earlier test";
    for (int i = 0; i < 63; ++i) ASSERT_NE(Conn::NewConn(), 0u);
    EXPECT_EQ(Conn::GetTableSizeForTesting(), 64u);
    EXPECT_NE(Conn::NewConn(), 0u);
    EXPECT_EQ(Conn::GetTableSizeForTesting(), 128u);
}

// A callback that connects while the table is full grows it at once.
TEST_F(NetConn, CallbackConnectsIntoAFullTable)
{
    RawListener peer;
    Owner& first = MakeOwner();
    Owner& later = MakeOwner();
    std::atomic<int> started{0};
    first.onEvent = [&](Conn::Handle, uint32_t event) {
        if (event != Conn::kEventData) return;
        for (int i = 0; i < 100; ++i)
            if (ConnectNow(peer.port, later) != 0) ++started;
    };
    const Conn::Handle h = ConnectNow(peer.port, first);
    const int fd = peer.Accept();
    ASSERT_GE(fd, 0);
    // Fill the table to its last slot: the NewConn that grows it takes the
    // first new slot, the rest of the new half is filled after it.
    const uint32_t size = Conn::GetTableSizeForTesting();
    while (Conn::GetTableSizeForTesting() == size) ASSERT_NE(Conn::NewConn(), 0u);
    const uint32_t grown = Conn::GetTableSizeForTesting();
    for (uint32_t i = 1; i < grown - size; ++i) ASSERT_NE(Conn::NewConn(), 0u);
    ASSERT_EQ(Conn::GetTableSizeForTesting(), grown);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    std::vector<int> accepted;
    ASSERT_TRUE(WaitUntil([&] {
        const int a = peer.Accept(10);
        if (a >= 0) accepted.push_back(a);
        return later.Count(Conn::kEventConnected) == 100;
    }));
    EXPECT_EQ(started.load(), 100);
    EXPECT_EQ(Conn::GetTableSizeForTesting(), grown * 2);
    Conn::Shutdown();
    for (int a : accepted) ::close(a);
    ::close(fd);
    (void)h;
}

// One thread sets a 12.5-s time-out around its connects while another
// makes HTTP requests: every peer connect has the deadline, no HTTP
// connect has one, and the peer connects stay paced (no callback runs on
// their thread).
TEST_F(NetConn, ConnectDefaultsAreThreadLocal)
{
    RawListener peer;
    Owner& owner = MakeOwner();
    std::vector<Conn::Handle> peerHandles;
    std::vector<NetConnHandle> httpHandles;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/announce";
    std::thread::id peerThread;
    std::thread peers([&] {
        peerThread = std::this_thread::get_id();
        for (int i = 0; i < 200; ++i) {
            Conn::SetConnectTimeout(12500);
            peerHandles.push_back(NetConnConnect(kLoopback, peer.port, OwnerCallback, &owner, nullptr, 0));
            Conn::SetConnectTimeout(0);
        }
    });
    std::thread http([&] {
        for (int i = 0; i < 50; ++i) httpHandles.push_back(HttpGet(url.c_str(), uint32_t(i), nullptr));
    });
    peers.join();
    http.join();
    for (Conn::Handle h : peerHandles) {
        uint32_t timeout = 0;
        ASSERT_TRUE(Conn::GetConnectTimeoutForTesting(h, timeout));
        EXPECT_EQ(timeout, 12500u);
    }
    for (NetConnHandle h : httpHandles) {
        uint32_t timeout = 1;
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(Conn::GetConnectTimeoutForTesting(h, timeout));
        EXPECT_EQ(timeout, 0u);
    }
    std::lock_guard lock(owner.mutex);
    for (const std::thread::id& id : owner.threads) EXPECT_NE(id, peerThread);
}

// The local address comes from the socket, not from the resolver's idea
// of this machine (Debian's host name resolves to 127.0.1.1).
TEST_F(NetConn, LocalAddressComesFromTheSocket)
{
    Platform::SetResolverForTesting([](const char*, uint32_t* addresses, uint32_t& count) {
        addresses[0] = htonl(0x7F000101);
        count = 1;
        return true;
    });
    RawListener peer;
    Owner& owner = MakeOwner();
    const Conn::Handle h = ConnectNow(peer.port, owner);
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(Conn::kEventConnected) == 1; }));
    Conn::AddressPair pair{};
    NetConnGetAddresses(h, pair);
    char text[32];
    EXPECT_STREQ(NetConnAddressText(pair.remote, text, sizeof text),
                 ("127.0.0.1:" + std::to_string(peer.port)).c_str());
    uint16_t localPort = 0;
    EXPECT_EQ(NetConnAddressParts(pair.local, &localPort), kLoopback);
    EXPECT_NE(localPort, 0);
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(std::memcmp(&owner.addresses.local, &pair.local, sizeof pair.local), 0);
}

// An unknown host never becomes 0.0.0.0, which reaches this machine.
TEST_F(NetConn, UnknownHostConnectsNowhere)
{
    Platform::SetResolverForTesting([](const char*, uint32_t*, uint32_t& count) {
        count = 0;
        return false;
    });
    RawListener local;
    std::atomic<int> calls{0};
    static std::atomic<int>* s_calls;
    s_calls = &calls;
    const std::string url = "http://tracker.invalid:" + std::to_string(local.port) + "/announce";
    EXPECT_EQ(HttpGet(url.c_str(), 1, [](uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) { ++*s_calls; }),
              0u);
    Owner& owner = MakeOwner();
    EXPECT_EQ(NetConnConnect(0, local.port, OwnerCallback, &owner, nullptr, 0, Conn::ConnectOptions{0, true}), 0u);
    EXPECT_EQ(local.Accept(300), -1);
    EXPECT_EQ(calls.load(), 0);
}

// While one connection floods, another's single byte is delivered within
// the same turn or the next.
TEST_F(NetConn, OneFloodDoesNotStarveAnotherConnection)
{
    RawListener peer;
    Owner& flooded = MakeOwner();
    Owner& quiet = MakeOwner();
    std::atomic<uint64_t> quietTurn{0};
    quiet.onEvent = [&](Conn::Handle, uint32_t event) {
        if (event == Conn::kEventData) quietTurn = Conn::GetTurnCountForTesting();
    };
    ConnectNow(peer.port, flooded);
    const int floodFd = peer.Accept();
    ConnectNow(peer.port, quiet);
    const int quietFd = peer.Accept();
    ASSERT_GE(floodFd, 0);
    ASSERT_GE(quietFd, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<char> block(1 << 20, 'f');
        while (!stop.load()) ::send(floodFd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    ASSERT_TRUE(WaitUntil([&] { return flooded.Count(Conn::kEventData) > 100; }));
    const uint64_t before = Conn::GetTurnCountForTesting();
    ASSERT_EQ(::send(quietFd, "q", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return quietTurn.load() != 0; }));
    stop = true;
    flood.join();
    EXPECT_LE(quietTurn.load(), before + 1);
    Conn::Shutdown();
    ::close(floodFd);
    ::close(quietFd);
}

// An idle layer wakes for its housekeeping only; work handed to it and its
// shutdown are not held back by the wait.
TEST_F(NetConn, IdleLayerWakesRarelyAndAnswersAtOnce)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint64_t before = Conn::GetTurnCountForTesting();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(Conn::GetTurnCountForTesting() - before, 11u);

    RawListener peer;
    Owner& owner = MakeOwner();
    // The best of three: the machine is shared with other test programs.
    auto best = [](const std::function<Clock::duration()>& run) {
        Clock::duration shortest = Clock::duration::max();
        for (int i = 0; i < 3; ++i) shortest = std::min(shortest, run());
        return shortest;
    };
    const Clock::duration connectAndSend = best([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        const Conn::Handle h = NetConnConnect(kLoopback, peer.port, OwnerCallback, &owner, "ping", 4);
        const int fd = peer.Accept();
        const std::string got = ReadPeer(fd, 4);
        const auto took = Clock::now() - start;
        EXPECT_EQ(got, "ping");
        NetConnClose(h);
        ::close(fd);
        return took;
    });
    EXPECT_LT(connectAndSend, std::chrono::milliseconds(20));

    Owner& sender = MakeOwner();
    const Conn::Handle h = ConnectNow(peer.port, sender);
    const int fd = peer.Accept();
    ASSERT_TRUE(WaitUntil([&] { return sender.Count(Conn::kEventConnected) == 1; }));
    const Clock::duration send = best([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto start = Clock::now();
        NetConnSend(h, "x", 1);
        EXPECT_EQ(ReadPeer(fd, 1), "x");
        return Clock::now() - start;
    });
    EXPECT_LT(send, std::chrono::milliseconds(20));
    ::close(fd);

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = Clock::now();
    EXPECT_TRUE(Conn::Shutdown());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(20));
}

// An ignored owner hears nothing more; a new connection made for the same
// user value takes it off the list.
TEST_F(NetConn, IgnoredOwnerUntilItConnectsAgain)
{
    RawListener peer;
    Owner& owner = MakeOwner();
    ConnectNow(peer.port, owner);
    const int fd = peer.Accept();
    ASSERT_TRUE(WaitUntil([&] { return owner.Count(Conn::kEventConnected) == 1; }));
    Conn::IgnoreOwner(&owner);
    ASSERT_EQ(::send(fd, "ignored", 7, 0), 7);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(owner.Count(Conn::kEventData), 0u);
    EXPECT_EQ(owner.Count(Conn::kEventClosed), 0u);

    ConnectNow(peer.port, owner);
    const int again = peer.Accept();
    ASSERT_EQ(::send(again, "heard", 5, 0), 5);
    ASSERT_TRUE(WaitUntil([&] { return owner.Data() == "heard"; }));
    ::close(again);
}

// The glue's address helpers.
TEST_F(NetConn, AddressHelpers)
{
    Net::Address address;
    NetConnMakeAddress(htonl(0x0A000102), 6881, address);
    EXPECT_EQ(address.family, Net::kFamilyIPv4);
    EXPECT_EQ(address.port, htons(6881));
    uint16_t port = 0;
    EXPECT_EQ(NetConnAddressParts(address, &port), htonl(0x0A000102));
    EXPECT_EQ(port, 6881);
    char text[32];
    EXPECT_STREQ(NetConnAddressText(address, text, sizeof text), "10.0.1.2:6881");
    EXPECT_EQ(NetConnResolve("127.0.0.1"), kLoopback);
    EXPECT_TRUE(NetConnIsClosed(0));
}

}  // namespace
}  // namespace Corvalde::Downloader
