#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "BitTorrentSession.h"
#include "ConnectionManager.h"
#include "ConnectionRegistry.h"
#include "Corvalde/Sys/Time.h"
#include "FakeClock.h"
#include "HttpPieceSource.h"
#include "RateMeasure.h"
#include "SessionRig.h"
#include "Support/Loopback.h"
#include "WaitFor.h"

namespace Corvalde::Downloader::Testing {
namespace {

// Plain sockets on loopback playing the far ends.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    static Socket Connect(uint16_t port) { return Socket(Test::ConnectToLoopback(port)); }
    // A listener on an ephemeral loopback port.
    static Socket Listen(uint16_t& port) { return Socket(Test::ListenOnLoopback(port, 16)); }
    // A loopback port that nothing listens on.
    static uint16_t ClosedPort() { return Test::FreeLoopbackPort(); }
    Socket Accept(int ms = 5000) const { return Socket(Test::AcceptWithin(fd_, ms)); }
    bool Send(const std::string& bytes) const
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // True once the far end closed (reading everything it sent first).
    bool ClosedWithin(int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return true;
        }
        return false;
    }
    uint16_t LocalPort() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

private:
    int fd_ = -1;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A session over an empty download, its real connection manager and, when
// asked, the fake clock.
struct ManagerRig : SessionRig {
    std::unique_ptr<FakeClock> clock;
    ConnectionManager* manager = nullptr;

    explicit ManagerRig(bool fakeClock = true)
    {
        if (fakeClock) clock = std::make_unique<FakeClock>(200000);
        MakePayload("one.bin", {{"one.bin", 5 * 16384}});
        // A port of the kernel's choosing: the sessions of parallel test
        // processes all try the same range, and one may take a port that
        // another closed a moment ago.
        settings.preferredPort = Socket::ClosedPort();
    }
    ~ManagerRig()
    {
        if (session) session->Shutdown();
    }
    // The profile writes the connection limits; a tuning map changes them.
    TuningMap tuning;
    void Begin()
    {
        ASSERT_EQ(Start(0, tuning.empty() ? nullptr : &tuning), 0u) << session->GetErrorKind();
        manager = dynamic_cast<ConnectionManager*>(session->GetConnections());
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(manager->GetListenPort(), 0);
        session->BeginRun();
    }
    std::string PeerLog() const
    {
        std::string path = session->GetPeerLogObject().GetPath();
        for (size_t at = path.find("%%"); at != std::string::npos; at = path.find("%%", at + 1)) path.erase(at, 1);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The handshake a peer with this id sends for the rig's torrent.
    std::string Handshake(const std::string& peerId) const
    {
        std::string bytes = std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0');
        bytes.append(reinterpret_cast<const char*>(info.infoHash.data()), 20);
        return bytes + peerId;
    }
    // Pumps until condition holds, as the session's loop would.
    template <class Condition>
    bool PumpUntil(Condition condition)
    {
        return WaitFor([&] {
            manager->ProcessConnections();
            return condition();
        });
    }
    void Advance(uint64_t ms) { clock->AdvanceMilliseconds(ms); }
};

TEST(DownloaderConnectionManager, IsTheSessionsDefaultAndListens)
{
    ManagerRig rig(false);
    rig.Begin();
    EXPECT_EQ(rig.manager->GetListenPort(), rig.session->GetListenPort());
    EXPECT_FALSE(rig.manager->IsClosed());
    Socket client = Socket::Connect(rig.manager->GetListenPort());
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(WaitFor([&] { return rig.manager->CountConnections() == 1; }));
    EXPECT_EQ(rig.manager->CountIncoming(), 1u);
}

TEST(DownloaderConnectionManager, AddressHistoryVerdicts)
{
    struct Row {
        bool known;
        uint32_t code, ageMs;
        ConnectVerdict verdict;
    };
    const Row rows[] = {
        {false, 0, 0, ConnectVerdict::kConnect},
        {true, Net::Conn::kHistoryStarted, 0, ConnectVerdict::kAlreadyTrying},
        {true, Net::Conn::kHistoryStarted, 59999, ConnectVerdict::kAlreadyTrying},
        {true, Net::Conn::kHistoryStarted, 60000, ConnectVerdict::kConnect},
        {true, Net::Conn::kHistoryFailed, 0, ConnectVerdict::kPreviouslyFailed},
        {true, Net::Conn::kHistoryFailed, 599999, ConnectVerdict::kPreviouslyFailed},
        {true, Net::Conn::kHistoryFailed, 600000, ConnectVerdict::kConnect},
        {true, Net::Conn::kHistoryConnected, 0, ConnectVerdict::kConnect},
        {true, Net::Conn::kHistoryAccepted, 0, ConnectVerdict::kConnect},
    };
    for (const Row& row : rows)
        EXPECT_EQ(JudgeAddressHistory(row.known, row.code, row.ageMs), row.verdict)
            << row.known << " " << row.code << " " << row.ageMs;
}

TEST(DownloaderConnectionManager, OwnAddressesHoldLoopbackTheInterfacesAndTheHostName)
{
    LocalAddresses own;
    own.Refresh();
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const uint32_t resolved = NetConnResolve(name);
    struct Row {
        uint32_t address;
        bool own;
    };
    const Row rows[] = {
        {0x7F000001, true},  // 127.0.0.1
        {0x7F000101, true},  // 127.0.1.1, the host name on a stock Debian machine
        {0x7FFFFFFE, true},
        {0xC0000201, false},  // 192.0.2.1, documentation only
        {0x0A000005, own.Listed().count(0x0A000005) != 0},
    };
    for (const Row& row : rows) EXPECT_EQ(own.Contains(row.address), row.own) << std::hex << row.address;
    if (resolved != 0) {
        EXPECT_TRUE(own.Contains(ntohl(resolved)));
    }
    EXPECT_FALSE(own.Listed().empty());
}

// The rules of StartConnection in the order a session meets them: our own
// addresses at our port, a peer already being dialled, a refused peer
// skipped for 600 s and dialled again after.
TEST(DownloaderConnectionManager, StartConnectionRulesOnTheFakeClock)
{
    ManagerRig rig;
    rig.Begin();
    ConnectionManager& m = *rig.manager;
    const uint16_t own = m.GetListenPort();

    std::vector<std::string> ownAddresses = {"127.0.0.1", "127.0.1.1", "127.9.9.9"};
    for (uint32_t address : m.GetLocalAddresses().Listed()) {
        in_addr a{htonl(address)};
        ownAddresses.push_back(inet_ntoa(a));
    }
    for (const std::string& address : ownAddresses) {
        EXPECT_FALSE(m.StartConnection(address, own)) << address;
        EXPECT_EQ(Count(rig.PeerLog(), "connect to " + address + ":" + std::to_string(own)), 0u) << address;
    }
    EXPECT_EQ(m.CountConnections(), 0u);

    uint16_t peerPort = 0;
    Socket peer = Socket::Listen(peerPort);
    ASSERT_TRUE(peer.ok());
    const std::string peerText = "127.0.0.1:" + std::to_string(peerPort);
    EXPECT_TRUE(m.StartConnection("127.0.0.1", peerPort));
    EXPECT_FALSE(m.StartConnection("127.0.0.1", peerPort));
    EXPECT_EQ(Count(rig.PeerLog(), "attempting to connect to " + peerText), 1u);
    EXPECT_EQ(Count(rig.PeerLog(), " - already trying to connect to " + peerText), 1u);
    Socket accepted = peer.Accept();
    EXPECT_TRUE(accepted.ok());
    // Once connected, the live connection still counts as being tried.
    ASSERT_TRUE(WaitFor([&] { return m.CountConnections() == 1; }));
    EXPECT_FALSE(m.StartConnection("127.0.0.1", peerPort));
    EXPECT_EQ(Count(rig.PeerLog(), " - already trying to connect to " + peerText), 2u);

    const uint16_t refused = Socket::ClosedPort();
    const std::string refusedText = "127.0.0.1:" + std::to_string(refused);
    uint32_t code = 0, failedAt = 0;
    // The layer starts queued connects 250 ms apart on its clock.
    rig.Advance(300);
    EXPECT_TRUE(m.StartConnection("127.0.0.1", refused));
    ASSERT_TRUE(WaitFor([&] {
        return Net::Conn::GetAddressHistory(htonl(INADDR_LOOPBACK), refused, code, failedAt) &&
               code == Net::Conn::kHistoryFailed;
    }));
    struct Step {
        uint64_t advanceMs;
        bool started;
        const char* line;
    };
    const Step steps[] = {
        {0, false, " - previously failed to connect to "},
        {599000, false, " - previously failed to connect to "},
        {999, false, " - previously failed to connect to "},
        {1, true, "attempting to connect to "},
    };
    uint32_t nowMs = Time::GetMilliseconds();
    size_t failedLines = 0;
    for (const Step& step : steps) {
        rig.Advance(step.advanceMs);
        nowMs += uint32_t(step.advanceMs);
        const std::string before = rig.PeerLog();
        EXPECT_EQ(m.StartConnection("127.0.0.1", refused), step.started) << nowMs - failedAt;
        const std::string after = rig.PeerLog();
        EXPECT_EQ(Count(after, step.line + refusedText), Count(before, step.line + refusedText) + 1)
            << nowMs - failedAt;
        if (!step.started) ++failedLines;
    }
    EXPECT_EQ(Count(rig.PeerLog(), " - previously failed to connect to " + refusedText), failedLines);

    // Bad input is refused before anything is dialled.
    EXPECT_FALSE(m.StartConnection(PeerAddress{"127.0.0.1", 0, ""}));
    EXPECT_FALSE(m.StartConnection(PeerAddress{"127.0.0.1", 70000, ""}));
    EXPECT_FALSE(m.StartConnection(PeerAddress{"", 6881, ""}));

    rig.active = 0;
    m.Close();
    EXPECT_FALSE(m.StartConnection("127.0.0.1", peerPort));
    EXPECT_EQ(m.CountConnections(), 0u);
    EXPECT_TRUE(accepted.ClosedWithin(5000));
}

// Each of connectsPerTick attempts of one tick goes through the manager's
// rules; the tick then drops the one peer it took.
TEST(DownloaderConnectionManager, ConnectsPerTickAttemptsTheFrontPeerThatOften)
{
    ManagerRig rig;
    rig.settings.connectsPerTick = 3;
    rig.Begin();
    uint16_t firstPort = 0, secondPort = 0;
    Socket first = Socket::Listen(firstPort), second = Socket::Listen(secondPort);
    rig.session->AddPeerToQueue(PeerAddress{"127.0.0.1", firstPort, ""});
    rig.session->AddPeerToQueue(PeerAddress{"127.0.0.1", secondPort, ""});
    rig.session->GetPeers()->ConnectQueuedPeers();
    {
        std::lock_guard lock(rig.session->GetPeerQueueLock());
        ASSERT_EQ(rig.session->GetNewPeers().size(), 1u);
        EXPECT_EQ(rig.session->GetNewPeers().front().port, secondPort);
    }
    const std::string text = "127.0.0.1:" + std::to_string(firstPort);
    const std::string log = rig.PeerLog();
    EXPECT_EQ(Count(log, "attempting to connect to " + text), 1u);
    EXPECT_EQ(Count(log, " - already trying to connect to " + text), 2u);
    EXPECT_TRUE(first.Accept().ok());
    EXPECT_FALSE(first.Accept(200).ok());
}

// 55 connections may be made until an incoming connection was seen; from
// then on attempts stop above a quarter of that. Only incoming connections
// from peers not found locally set it; our own outgoing ones never do.
TEST(DownloaderConnectionManager, ConnectionLimitFallsToAQuarterOnceIncomingWasSeen)
{
    ManagerRig rig(false);
    rig.Begin();
    ConnectionManager& m = *rig.manager;
    ASSERT_EQ(m.GetMaxConnections(), 55u);

    uint16_t peerPort = 0;
    Socket peer = Socket::Listen(peerPort);
    ASSERT_TRUE(m.StartConnection("127.0.0.1", peerPort));
    Socket outgoing = peer.Accept();
    ASSERT_TRUE(outgoing.Send(rig.Handshake("-XX0001-outgoing0001")));
    EXPECT_TRUE(rig.PumpUntil([&] { return m.GetSeenPeerCount() == 1; }));
    EXPECT_FALSE(m.HadIncoming());

    struct Row {
        uint32_t count;
        bool atLimit;
    };
    for (const Row& row : {Row{0, false}, Row{54, false}, Row{55, true}, Row{200, true}})
        EXPECT_EQ(m.IsAtConnectionLimit(row.count), row.atLimit) << row.count;
    EXPECT_EQ(m.GetIncomingQuota(), 55u);

    std::vector<Socket> clients;
    clients.push_back(Socket::Connect(m.GetListenPort()));
    ASSERT_TRUE(clients.back().Send(rig.Handshake("-XX0001-incoming0001")));
    EXPECT_TRUE(rig.PumpUntil([&] { return m.HadIncoming(); }));
    EXPECT_EQ(m.GetIncomingQuota(), 13u);
    // Now the live connections count, whatever the session's last count.
    while (m.CountConnections() < 13) {
        clients.push_back(Socket::Connect(m.GetListenPort()));
        const uint32_t want = uint32_t(clients.size()) + 1;
        ASSERT_TRUE(WaitFor([&] { return m.CountConnections() == want; }));
    }
    EXPECT_FALSE(m.IsAtConnectionLimit(0));
    clients.push_back(Socket::Connect(m.GetListenPort()));
    ASSERT_TRUE(WaitFor([&] { return m.CountConnections() == 14; }));
    EXPECT_TRUE(m.IsAtConnectionLimit(0));
    EXPECT_TRUE(m.IsAtConnectionLimit());
    uint32_t nonLocal = 99, local = 99;
    EXPECT_EQ(m.CountIncoming(&nonLocal, &local), 13u);
    EXPECT_EQ(nonLocal, 13u);
    EXPECT_EQ(local, 0u);
}

TEST(DownloaderConnectionManager, SurplusConnectionsAreClosedAtOnce)
{
    ManagerRig rig(false);
    rig.tuning["[Downloader]maxAllowIn"] = "2";
    rig.Begin();
    ASSERT_EQ(rig.manager->GetMaxConnections(), 2u);
    Socket a = Socket::Connect(rig.manager->GetListenPort());
    Socket b = Socket::Connect(rig.manager->GetListenPort());
    ASSERT_TRUE(WaitFor([&] { return rig.manager->CountConnections() == 2; }));
    Socket c = Socket::Connect(rig.manager->GetListenPort());
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.ClosedWithin(5000));
    EXPECT_EQ(rig.manager->CountConnections(), 2u);
    EXPECT_FALSE(a.ClosedWithin(100));
    EXPECT_GE(Count(rig.PeerLog(), "refused connection with 127.0.0.1:"), 1u);
}

// A burst over the limit pauses uploads until it has left the 8-s meter's
// window, to the next whole second; without a limit nothing pauses.
TEST(DownloaderConnectionManager, UploadsPauseUntilTheRateIsBackAtTheLimit)
{
    struct Row {
        uint32_t limit;
        uint64_t bytes;  // uploaded at once: an 8-s rate of bytes / 8
        bool throttled;
    };
    const Row rows[] = {
        {0, 1600000, false},
        {10000, 160000, true},  // 20000 bytes/s against 10000
        {10000, 40000, false},  // 5000 bytes/s
        {10000, 80000, false},  // exactly the limit
    };
    for (const Row& row : rows) {
        ManagerRig rig;
        rig.Begin();
        ConnectionManager& m = *rig.manager;
        m.SetUploadLimit(row.limit);
        m.OnUploaded(uint32_t(row.bytes));
        EXPECT_EQ(m.IsThrottled(), row.throttled) << row.limit << " " << row.bytes;
        if (!row.throttled) continue;
        // The burst sits in one 400-ms bucket of the window.
        const uint64_t waitMs = rig.session->GetUploadMeasure()->TimeUntilShortRate(row.limit);
        EXPECT_GT(waitMs, 8000u);
        EXPECT_LE(waitMs, 8400u);
        const uint64_t nowMs = Time::GetNanoseconds() / 1000000;
        const uint64_t endMs = (nowMs + waitMs + 999) / 1000 * 1000;
        rig.Advance(endMs - nowMs - 1);
        m.ProcessConnections();
        EXPECT_TRUE(m.IsThrottled());
        rig.Advance(1);
        m.ProcessConnections();
        EXPECT_FALSE(m.IsThrottled());
        EXPECT_LE(rig.session->GetUploadMeasure()->GetRate(0), double(row.limit));
    }
}

// Records of closed connections come first from the manager, live ones
// after; the list is sorted by connection time, the direct-download record
// last, and closed records are forgotten after 15 s.
TEST(DownloaderConnectionManager, PeerRecordsSortByConnectionTimeWithTheDirectRecordLast)
{
    ManagerRig rig;
    rig.Begin();
    ConnectionManager& m = *rig.manager;
    const uint32_t start = Time::GetSeconds();
    std::vector<Socket> clients;
    for (uint32_t i = 0; i < 3; ++i) {
        if (i != 0) rig.Advance(10000);
        clients.push_back(Socket::Connect(m.GetListenPort()));
        ASSERT_TRUE(WaitFor([&] { return m.CountConnections() == i + 1; }));
    }
    m.CollectPeerRecords(false, nullptr);
    clients[2].Reset();
    ASSERT_TRUE(rig.PumpUntil([&] { return m.CountConnections() == 2; }));
    rig.Advance(1000);

    const std::vector<PeerInfo> records = m.CollectPeerRecords(true, rig.session->GetHttpSource());
    ASSERT_EQ(records.size(), 4u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].connectTime - start, 10 * i) << i;
    EXPECT_EQ(records[1].addressText, "127.0.0.1:" + std::to_string(clients[1].LocalPort()));
    EXPECT_EQ(records[2].addressText.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(records[3].addressText, "HTTP Direct Download");
    EXPECT_EQ(records[3].peerCompletion, 1.0);
    EXPECT_EQ(records[3].locallyInitiated, 1);

    EXPECT_EQ(m.CollectPeerRecords(false, rig.session->GetHttpSource()).size(), 3u);
    rig.Advance(14000);
    EXPECT_EQ(m.CollectPeerRecords(false, nullptr).size(), 2u);
}

TEST(DownloaderConnectionManager, DumpTextIsExact)
{
    ManagerRig rig(false);
    rig.Begin();
    // Every upload stays choked, so the table does not depend on the
    // choker's random pick.
    rig.session->SetLowRateStateForTesting(1);
    ConnectionManager& m = *rig.manager;
    EXPECT_EQ(m.FormatConnectionInfo(), "DumpConnectionInfo --> 0 peers\nNot connected to any peers\n\n");
    testing::internal::CaptureStdout();
    m.DumpConnectionInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), m.FormatConnectionInfo());

    Socket incoming = Socket::Connect(m.GetListenPort());
    ASSERT_TRUE(incoming.Send(rig.Handshake(std::string("-XX0001-\x01\x7f" "cdefghijkl", 20))));
    ASSERT_TRUE(rig.PumpUntil([&] { return m.GetSeenPeerCount() == 1; }));
    const std::string address = "127.0.0.1:" + std::to_string(incoming.LocalPort());
    EXPECT_EQ(m.FormatConnectionInfo(), "DumpConnectionInfo --> 1 peers\n" + address +
                                            " -XX0001-017Fcdefghijkl   DC-UC u:0 0 d:0 0 0\n\n");
    incoming.Reset();
    ASSERT_TRUE(rig.PumpUntil([&] { return m.CountConnections() == 0; }));

    uint16_t peerPort = 0;
    Socket peer = Socket::Listen(peerPort);
    ASSERT_TRUE(m.StartConnection("127.0.0.1", peerPort));
    Socket outgoing = peer.Accept();
    ASSERT_TRUE(outgoing.Send(rig.Handshake("-XX0001-outgoing0001")));
    ASSERT_TRUE(rig.PumpUntil([&] { return m.GetSeenPeerCount() == 2; }));
    EXPECT_EQ(m.FormatConnectionInfo(), "DumpConnectionInfo --> 1 peers\n127.0.0.1:" + std::to_string(peerPort) +
                                            " -XX0001-outgoing0001 L DC-UC u:0 0 d:0 0 0\n\n");
}

TEST(DownloaderConnectionManager, CloseDropsEverythingAndReopenListensAgain)
{
    ManagerRig rig(false);
    rig.Begin();
    ConnectionManager& m = *rig.manager;
    const uint16_t port = m.GetListenPort();
    Socket client = Socket::Connect(port);
    ASSERT_TRUE(WaitFor([&] { return m.CountConnections() == 1; }));
    // The session closes for a pause with the owner's active flag off.
    rig.active = 0;
    m.Close();
    EXPECT_TRUE(m.IsClosed());
    EXPECT_EQ(m.CountConnections(), 0u);
    EXPECT_TRUE(client.ClosedWithin(5000));
    EXPECT_FALSE(Socket::Connect(port).ok());

    rig.active = 1;
    m.Reopen();
    EXPECT_FALSE(m.IsClosed());
    Socket again = Socket::Connect(port);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(WaitFor([&] { return m.CountConnections() == 1; }));
}

// The registry is the only guard against callbacks for a manager that is
// gone: once it is deleted, every event for its user value is refused
// without touching it (the sanitizer build checks the "without").
TEST(DownloaderConnectionManager, EventsAfterTheManagerIsDeletedAreRefused)
{
    ManagerRig rig(false);
    rig.Begin();
    for (int round = 0; round < 200; ++round) {
        std::unique_ptr<SessionConnections> extra = MakeConnectionManager(*rig.session);
        void* user = extra.get();
        std::atomic<bool> deleted{false}, stop{false};
        std::atomic<uint32_t> handledBefore{0}, handledAfter{0};
        std::thread network([&] {
            const uint8_t bytes[4] = {0, 0, 0, 0};
            while (!stop.load()) {
                const bool gone = deleted.load();
                uint32_t length = sizeof bytes;
                const uint32_t event = (handledBefore.load() & 1) ? Net::Conn::kEventData : Net::Conn::kEventClosed;
                if (ConnectionManager::OnNetworkEvent(0xFFFF0000u, nullptr, event, user, bytes, &length))
                    ++(gone ? handledAfter : handledBefore);
            }
        });
        ASSERT_TRUE(WaitFor([&] { return handledBefore.load() > 3; }));
        extra.reset();
        deleted = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop = true;
        network.join();
        EXPECT_EQ(handledAfter.load(), 0u) << round;
        EXPECT_FALSE(ConnectionRegistry::Get().Contains(user));
    }
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
