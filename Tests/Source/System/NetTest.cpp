// Sockets on loopback, and name resolution through a fake resolver.
#include "Corvalde/Sys/Net.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Corvalde/Sys/Time.h"
#include "Platform/Clock.h"
#include "Platform/Resolver.h"

// Counts the buffer-size calls of the code under test; every other call
// passes straight through.
namespace {
// Switched on only around the call under test, so that the buffer sizes set elsewhere do not
// count.
std::atomic<bool> countSetSockOpt{false};
std::atomic<int> setSockOptCalls{0};
}  // namespace

// Defined in the test program with C linkage, so that calls to setsockopt from the code under test
// bind to this function before the one in the C library.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    // RTLD_NEXT finds the next definition after this one, the real function. Being static, it is
    // looked up once; a plain call by name would recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (countSetSockOpt && level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_SNDBUF)) ++setSockOptCalls;
    return real(fd, level, name, value, length);
}

namespace Corvalde::Net {
namespace {

int BufferSize(Socket s, int option)
{
    int v = 0;
    socklen_t n = sizeof v;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, option, &v, &n), 0);
    return v;
}

uint16_t LocalPort(Socket s)
{
    sockaddr_in sin{};
    socklen_t n = sizeof sin;
    // The system picks the port when a socket is bound to port 0, so it has to be asked for
    // afterwards.
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sin), &n), 0);
    return ntohs(sin.sin_port);
}

// Port and address are stored in network byte order. Length and family stay zero.
Address Loopback(uint16_t port)
{
    Address a{};
    a.port = htons(port);
    const uint32_t ip = htonl(INADDR_LOOPBACK);
    std::memcpy(a.addr, &ip, 4);
    return a;
}

// A port that nothing listens on: bound, then closed.
uint16_t ClosedPort()
{
    Socket s;
    EXPECT_TRUE(CreateSocket(s, -1, -1));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system chooses a free one.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    const uint16_t port = LocalPort(s);
    CloseSocket(s);
    return port;
}

TEST(NetSocket, BufferSizes)
{
    Socket plain;
    ASSERT_TRUE(CreateSocket(plain, -1, -1));
    // The defaults depend on the machine, so they are measured on a socket created with -1, which
    // leaves both sizes alone.
    const int defaultReceive = BufferSize(plain, SO_RCVBUF), defaultSend = BufferSize(plain, SO_SNDBUF);
    CloseSocket(plain);

    // A size of 0 asks for kDefaultBufferSize and -1 for no change. Because Linux doubles a size
    // when it is set, 100000 reads back as 200000, and half the reported default counts as the
    // size already in place.
    struct {
        int32_t receive, send;
        int expectReceive, expectSend, expectSetCalls;
    } const cases[] = {
        {-1, -1, defaultReceive, defaultSend, 0},
        // Linux reports twice what was set.
        {0, 0, 2 * kDefaultBufferSize, 2 * kDefaultBufferSize, 2},
        {100000, -1, 2 * 100000, defaultSend, 1},
        // Already the wanted size: no set call.
        {defaultReceive / 2, defaultSend / 2, defaultReceive, defaultSend, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.receive << "/" << c.send);
        // Reset for each case, as the expected number of calls is per socket.
        setSockOptCalls = 0;
        countSetSockOpt = true;
        Socket s;
        ASSERT_TRUE(CreateSocket(s, c.receive, c.send));
        countSetSockOpt = false;
        EXPECT_EQ(setSockOptCalls, c.expectSetCalls);
        EXPECT_EQ(BufferSize(s, SO_RCVBUF), c.expectReceive);
        EXPECT_EQ(BufferSize(s, SO_SNDBUF), c.expectSend);
        EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
        CloseSocket(s);
    }
}

TEST(NetSocket, CloseKeepsErrnoAndIgnoresNoSocket)
{
    Socket none = kNoSocket;
    EXPECT_TRUE(CloseSocket(none));
    EXPECT_EQ(none, kNoSocket);

    Socket s;
    ASSERT_TRUE(CreateSocket(s, -1, -1));
    ASSERT_TRUE(SetNonBlocking(s));
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(SetBlocking(s));
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    // CloseSocket resets its argument to kNoSocket, so the number is kept here to prove at the end
    // that the descriptor itself is closed.
    const Socket fd = s;
    // A value that closing a socket would hardly produce, so any change of errno shows.
    errno = ENOSPC;
    EXPECT_TRUE(CloseSocket(s));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(s, kNoSocket);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(NetSocket, TranslateError)
{
    // The same errno means different things after different calls: would-block is translated after
    // a send or receive and in-progress after a connect. Other pairs come back as the plain errno
    // value.
    struct {
        int error;
        int32_t kind, expected;
    } const cases[] = {
        {0, kCallSend, 0},
        {EWOULDBLOCK, kCallSend, kErrorWouldBlock},
        {EAGAIN, kCallReceive, kErrorWouldBlock},
        {EWOULDBLOCK, kCallConnect, EWOULDBLOCK},
        {EWOULDBLOCK, kCallOther, EWOULDBLOCK},
        {EINPROGRESS, kCallConnect, kErrorInProgress},
        {EINPROGRESS, kCallSend, EINPROGRESS},
        {ECONNREFUSED, kCallConnect, ECONNREFUSED},
    };
    for (const auto& c : cases) {
        errno = c.error;
        EXPECT_EQ(TranslateError(c.kind), c.expected) << c.error << " after " << c.kind;
    }
}

class NetLoopback : public testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose, so that tests do not collide on a fixed number.
        ASSERT_TRUE(Listen(0, listener, true, 8, -1, -1));
        port = LocalPort(listener);
    }
    void TearDown() override
    {
        // A test may leave some of these unset; closing kNoSocket succeeds and does nothing.
        CloseSocket(client);
        CloseSocket(accepted);
        CloseSocket(listener);
    }
    // Accepts on the non-blocking listener once the connection is queued.
    void AcceptOne()
    {
        // The count goes in as the number of sockets to watch and comes back as the number that
        // are ready. The time-out is in microseconds, here 5 s.
        uint32_t ready = 0, count = 1;
        ASSERT_TRUE(Poll(&listener, &ready, count, 5000000));
        ASSERT_TRUE(Accept(listener, accepted, peer));
    }

    Socket listener = kNoSocket, client = kNoSocket, accepted = kNoSocket;
    uint16_t port = 0;
    Address peer{};
};

TEST_F(NetLoopback, BlockingConnectAcceptAndEcho)
{
    EXPECT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
    Address to = Loopback(port);
    // Cleared to show that Connect fills in the family of the caller's address itself.
    to.family = 0;
    // The system completes the connection and queues it on the listener, so a blocking connect
    // returns before Accept is called and one thread is enough.
    ASSERT_TRUE(Connect(to, client, -1, -1, true));
    EXPECT_EQ(to.family, kFamilyIPv4);
    AcceptOne();

    // The accepted socket takes the listener's non-blocking mode.
    EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
    // The size of an IPv4 socket address.
    EXPECT_EQ(peer.length, 16);
    EXPECT_EQ(peer.family, kFamilyIPv4);
    // The port seen by the accepting side must be the client's own local port.
    EXPECT_EQ(ntohs(peer.port), LocalPort(client));
    EXPECT_EQ(std::memcmp(peer.addr, Loopback(0).addr, 4), 0);

    ASSERT_EQ(send(client, "hi", 2, 0), 2);
    uint32_t ready = 0, count = 1;
    ASSERT_TRUE(Poll(&accepted, &ready, count, 5000000));
    EXPECT_EQ(count, 1u);
    EXPECT_NE(ready & kReadable, 0u);
    char buffer[4];
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 2);
    // The data is used up, so a non-blocking read fails at once. TranslateError works from errno
    // and therefore has to come right after it.
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(TranslateError(kCallReceive), kErrorWouldBlock);
}

TEST_F(NetLoopback, AcceptedSocketFollowsTheListenersMode)
{
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking listener" : "blocking listener");
        ASSERT_TRUE(nonBlocking ? SetNonBlocking(listener) : SetBlocking(listener));
        Address to = Loopback(port);
        ASSERT_TRUE(Connect(to, client, -1, -1, true));
        AcceptOne();
        // On Linux a socket from accept does not inherit the listener's non-blocking flag, so
        // Accept has to carry the mode over itself.
        EXPECT_EQ((fcntl(accepted, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
        CloseSocket(accepted);
        CloseSocket(client);
    }
}

TEST_F(NetLoopback, NonBlockingConnectIsPendingThenConnected)
{
    Address to = Loopback(port);
    // On loopback the connection may be complete at once. If it is not, the call returns false but
    // keeps the socket, and errno says in progress.
    if (!Connect(to, client, -1, -1, false)) {
        EXPECT_EQ(TranslateError(kCallConnect), kErrorInProgress);
        ASSERT_NE(client, kNoSocket);
    }
    EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    uint32_t ready = 0, count = 1;
    ASSERT_TRUE(Poll(&client, &ready, count, 5000000));
    EXPECT_NE(ready & kWritable, 0u);
    // The results are 1 for connected, 0 when no ready flag is given, and -1 with errno set when
    // the connection failed, as a later test shows.
    EXPECT_EQ(GetPendingError(client, ready), 1);
    EXPECT_EQ(GetPendingError(client, 0), 0);
    AcceptOne();
}

TEST_F(NetLoopback, ListenOnATakenPortFailsAndLeavesNoSocket)
{
    // An arbitrary number, so that the reset to kNoSocket on failure is visible.
    Socket second = 1234;
    EXPECT_FALSE(Listen(port, second, false, 8, -1, -1));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(second, kNoSocket);
}

TEST(NetConnect, RefusedBlockingConnectClosesTheSocket)
{
    Address to = Loopback(ClosedPort());
    Socket s = 1234;
    EXPECT_FALSE(Connect(to, s, -1, -1, true));
    // The socket has been closed by now, so the reason for the failure must survive that close.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(s, kNoSocket);
}

TEST(NetConnect, RefusedNonBlockingConnectShowsAsPendingError)
{
    Address to = Loopback(ClosedPort());
    Socket s;
    if (Connect(to, s, -1, -1, false)) FAIL() << "connected to a closed port";
    // Loopback may refuse at once rather than report progress.
    if (s == kNoSocket) {
        EXPECT_EQ(errno, ECONNREFUSED);
        return;
    }
    EXPECT_EQ(TranslateError(kCallConnect), kErrorInProgress);
    uint32_t ready = 0, count = 1;
    ASSERT_TRUE(Poll(&s, &ready, count, 5000000));
    // The refusal arrives after Connect has returned. GetPendingError has to fetch it from the
    // socket and put it into errno for the caller.
    EXPECT_EQ(GetPendingError(s, ready), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    CloseSocket(s);
}

TEST_F(NetLoopback, SelectKeepsOnlyReadySockets)
{
    Address to = Loopback(port);
    ASSERT_TRUE(Connect(to, client, -1, -1, true));
    // A listener with nothing queued is neither readable nor writable.
    Socket writeList[] = {listener, client, kNoSocket};
    // Select works on lists that end in kNoSocket and rewrites them: the ready sockets move to the
    // front and a new end mark follows. Here listener and client become client alone, so a list
    // must be built afresh for every call.
    EXPECT_TRUE(Select(nullptr, writeList, 5000000));
    EXPECT_EQ(writeList[0], client);
    EXPECT_EQ(writeList[1], kNoSocket);

    Socket readList[] = {client, listener, kNoSocket};
    // The connection made above is still waiting to be accepted, which makes the listener
    // readable.
    EXPECT_TRUE(Select(readList, nullptr, 5000000));
    EXPECT_EQ(readList[0], listener);
    EXPECT_EQ(readList[1], kNoSocket);

    Socket nothingReady[] = {client, kNoSocket};
    // On a time-out the result is false and the list comes back empty.
    EXPECT_FALSE(Select(nothingReady, nullptr, 1000));
    EXPECT_EQ(nothingReady[0], kNoSocket);
}

// Descriptors at and beyond FD_SETSIZE work like any other.
TEST_F(NetLoopback, HighDescriptorNumbers)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An fd_set has room for descriptors below FD_SETSIZE only, so with 1024 as its value
    // descriptor 1124 rules out a plain select call.
    const int high = FD_SETSIZE + 100;
    if (limit.rlim_cur <= rlim_t(high)) {
        rlimit raised = limit;
        // The limit is one more than the highest descriptor allowed, hence the added 1. The soft
        // limit can be raised no further than the hard one, and the test is skipped if that is too
        // low.
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, high + 1);
        if (raised.rlim_cur <= rlim_t(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptor " << high;
    }
    Address to = Loopback(port);
    ASSERT_TRUE(Connect(to, client, -1, -1, true));
    // The copy refers to the same connection, so it stays open when the original descriptor is
    // closed. Storing the copy in client lets TearDown close it.
    ASSERT_EQ(dup2(client, high), high);
    CloseSocket(client);
    client = high;

    Socket writeList[] = {high, kNoSocket};
    EXPECT_TRUE(Select(nullptr, writeList, 5000000));
    EXPECT_EQ(writeList[0], high);
    uint32_t ready = 0, count = 1;
    EXPECT_TRUE(Poll(&client, &ready, count, 5000000));
    EXPECT_EQ(ready, kWritable);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(NetPoll, NoSocketsWaitsForTheTimeOut)
{
    uint32_t count = 0;
    const uint64_t start = Time::GetMicroseconds();
    EXPECT_FALSE(Poll(nullptr, nullptr, count, 20000));
    // One millisecond of slack against the 20 ms asked for, so that rounding in the timers does
    // not fail the test.
    EXPECT_GE(Time::GetMicroseconds() - start, 19000u);
    EXPECT_EQ(count, 0u);
}

TEST(NetPoll, ClosedDescriptorFailsTheWait)
{
    Socket s;
    ASSERT_TRUE(CreateSocket(s, -1, -1));
    Socket gone = s;
    CloseSocket(s);
    uint32_t ready = 7, count = 1;
    EXPECT_FALSE(Poll(&gone, &ready, count, 1000));
    EXPECT_EQ(count, 0u);
    // The system's poll marks a closed descriptor in its own entry and still succeeds. Here the
    // whole call must fail, with no socket reported as ready.
    EXPECT_EQ(errno, EBADF);
}

// Resolution through a fake resolver that knows three addresses.
class NetResolve : public testing::Test {
protected:
    static uint32_t Ip(const char* text)
    {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    }
    static std::string Text(const Address& a)
    {
        char buffer[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, a.addr, buffer, sizeof buffer);
    }
    // Stands in for the system resolver. The count goes in as the capacity and comes out as the
    // number of addresses written, at most three. For a capacity of 0 the known name still
    // succeeds, with no addresses.
    static bool Fake(const uint32_t* order, const char* name, uint32_t* addresses, uint32_t& count)
    {
        lastName = name;
        if (lastName != "three.test") {
            count = 0;
            return false;
        }
        count = std::min(count, 3u);
        for (uint32_t i = 0; i < count; ++i) addresses[i] = order[i];
        return true;
    }
    static bool FakeForward(const char* name, uint32_t* addresses, uint32_t& count)
    {
        const uint32_t order[] = {Ip("10.0.0.3"), Ip("9.0.0.1"), Ip("10.0.0.2")};
        return Fake(order, name, addresses, count);
    }
    static bool FakeBackward(const char* name, uint32_t* addresses, uint32_t& count)
    {
        // The same three addresses as in FakeForward, in reverse.
        const uint32_t order[] = {Ip("10.0.0.2"), Ip("9.0.0.1"), Ip("10.0.0.3")};
        return Fake(order, name, addresses, count);
    }
    static uint64_t FixedClock() { return fakeNow; }
    static int64_t FixedWall() { return 0; }

    void SetUp() override { Platform::SetResolverForTesting(FakeForward); }
    void TearDown() override
    {
        Platform::SetResolverForTesting(nullptr);
        Platform::SetClockForTesting(nullptr);
        // Comes after the real clock is back, so that Time is calibrated against that one for
        // later tests.
        Time::RecalibrateForTesting();
    }
    void UseClock(uint64_t milliseconds)
    {
        // The clock source works in nanoseconds.
        fakeNow = milliseconds * 1000000;
        Platform::SetClockForTesting(&clock);
    }

    static inline std::string lastName;
    static inline uint64_t fakeNow = 0;
    const Platform::ClockSource clock{FixedClock, FixedWall};
};

TEST_F(NetResolve, CapacityTwoKeepsTheFirstTwoInResolverOrder)
{
    // The order of the result depends on the clock, so twenty different times are tried.
    for (uint64_t ms = 0; ms < 20; ++ms) {
        UseClock(ms);
        Address records[2];
        // Filled with a pattern so that any field the resolver code fails to clear shows up below.
        std::memset(records, 0xEE, sizeof records);
        uint32_t count = 2;
        ASSERT_TRUE(ResolveHostName("three.test", records, count));
        ASSERT_EQ(count, 2u);
        const std::set<std::string> got{Text(records[0]), Text(records[1])};
        EXPECT_EQ(got, (std::set<std::string>{"10.0.0.3", "9.0.0.1"}));
        for (const Address& r : records) {
            EXPECT_EQ(r.length, 0);
            EXPECT_EQ(r.family, 0);
            EXPECT_EQ(r.port, 0);
            for (uint8_t z : r.zero) EXPECT_EQ(z, 0);
        }
    }
}

// Sorted before the shuffle: the outcome depends on the set of addresses and
// the clock, and over time every address comes first.
TEST_F(NetResolve, OutcomeIgnoresResolverOrderAndSpreads)
{
    std::set<std::string> firsts;
    for (uint64_t ms = 1000; ms < 1100; ++ms) {
        UseClock(ms);
        Address a[3], b[3];
        uint32_t countA = 3, countB = 3;
        Platform::SetResolverForTesting(FakeForward);
        ASSERT_TRUE(ResolveHostName("three.test", a, countA));
        Platform::SetResolverForTesting(FakeBackward);
        ASSERT_TRUE(ResolveHostName("three.test", b, countB));
        ASSERT_EQ(countA, 3u);
        ASSERT_EQ(countB, 3u);
        // Comparing whole records covers the order of the addresses and the cleared fields in one
        // step.
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "at " << ms << " ms";
        firsts.insert(Text(a[0]));
    }
    // Over these 100 clock values each of the three addresses has come first at least once.
    EXPECT_EQ(firsts.size(), 3u);
}

TEST_F(NetResolve, FailuresAndTheMachineName)
{
    Address records[4];
    uint32_t count = 4;
    EXPECT_FALSE(ResolveHostName("unknown.test", records, count));
    EXPECT_EQ(count, 0u);
    count = 0;
    // The resolver knows this name, but with room for no address the call must fail.
    EXPECT_FALSE(ResolveHostName("three.test", records, count));

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    count = 4;
    // A null name stands for the machine's own. The fake does not know it and fails, but it has
    // recorded the name it was asked for.
    EXPECT_FALSE(ResolveHostName(nullptr, records, count));
    EXPECT_EQ(lastName, host);
}

TEST_F(NetResolve, ResolveIPv4CopiesOnlyTheAddress)
{
    Address a{};
    a.port = htons(6881);
    a.family = kFamilyIPv4;
    ASSERT_TRUE(ResolveIPv4("three.test", a));
    EXPECT_EQ(ntohs(a.port), 6881);
    EXPECT_EQ(a.family, kFamilyIPv4);
    EXPECT_TRUE(std::set<std::string>({"10.0.0.3", "9.0.0.1", "10.0.0.2"}).count(Text(a)));
    Address untouched = a;
    EXPECT_FALSE(ResolveIPv4("unknown.test", a));
    // A failed lookup must leave the caller's record as it was, including the address from the
    // earlier success.
    EXPECT_EQ(std::memcmp(&a, &untouched, sizeof a), 0);
}

TEST(NetResolveSystem, LocalhostAndInvalidName)
{
    Address records[8];
    uint32_t count = 8;
    ASSERT_TRUE(ResolveHostName("localhost", records, count));
    bool loopback = false;
    // Addresses are in network byte order, so the first byte of a loopback address is 127.
    for (uint32_t i = 0; i < count; ++i) loopback |= records[i].addr[0] == 127;
    EXPECT_TRUE(loopback);
    count = 8;
    // The top-level name invalid is reserved and never resolves, so this holds on any network.
    EXPECT_FALSE(ResolveHostName("no-such-host.invalid", records, count));
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace Corvalde::Net
