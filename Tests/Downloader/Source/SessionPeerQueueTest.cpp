/*
 * Tests the queue of peers waiting for a connection and the discovery of local peers: their
 * instance names, their place in the queue, address filtering and service registration. QueueRig
 * runs a real session whose connection manager is replaced by QueueConnections, which records
 * starts instead of opening connections. Peers enter through AddPeerToQueue or AddRemovePeer, wait
 * in GetNewPeers, and are handed by ConnectQueuedPeers to StartConnection, where the tests observe
 * them. A test adjusts the rig's settings, calls Begin, and only then uses the session or its
 * manager. The last test runs ticks on a second thread against Shutdown.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AddressRangeTable.h"
#include "BitTorrentSession.h"
#include "Corvalde/Sys/Hash.h"
#include "DownloaderUtil.h"
#include "Platform/DnsSd.h"
#include "RegionServerTable.h"
#include "ReportParameter.h"
#include "SessionPeerQueue.h"
#include "SessionRig.h"

namespace Corvalde::Downloader::Testing {
namespace {

// A connection manager that records the connections it is asked to start.
// Its counters outlive it, so that a start through a deleted one shows.
struct QueueConnections final : SessionConnections {
    // The session owns the manager, so tests reach it through this pointer. It is null while no
    // manager exists.
    static inline std::atomic<QueueConnections*> live{nullptr};
    static inline std::atomic<uint32_t> startsAfterDelete{0};
    static inline std::atomic<uint32_t> starts{0};
    // Not synchronised: read it only when no other thread is ticking. The atomic starts serves the
    // threaded test.
    std::vector<PeerAddress> started;
    bool atLimit = false;
    std::atomic<bool> alive{true};
    // The stress test's manager keeps the queue full and takes its time
    // to start a connection and to go away, as the real one can.
    BitTorrentSession* refill = nullptr;

    QueueConnections() { live = this; }
    ~QueueConnections() override
    {
        // Cleared before the pause below, so a tick that arrives while the destructor is still
        // running finds false and is counted in startsAfterDelete.
        alive = false;
        // Cleared whichever manager live points to, so one manager must be gone before the next is
        // created.
        live = nullptr;
        if (refill != nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reports success without opening a socket.
    bool Listen(uint16_t, bool) override { return true; }
    void Reopen() override {}
    void Close() override {}
    bool IsClosed() const override { return false; }
    bool ProcessConnections() override { return true; }
    void Rechoke() override {}
    std::vector<PeerInfo> CollectPeerRecords(bool, HttpPieceSource*) override { return {}; }
    void DumpConnectionInfo() override {}
    uint32_t CountConnections() const override { return 0; }
    uint32_t CountIncoming() const override { return 0; }
    uint32_t CountInterested() const override { return 0; }
    bool HadIncoming() const override { return false; }
    uint32_t GetSeenPeerCount() const override { return 0; }
    void SetUploadLimit(uint32_t) override {}
    void SetDownloadLimit(uint32_t) override {}
    bool StartConnection(const PeerAddress& peer) override
    {
        if (refill != nullptr) {
            // The pause widens the window in which Shutdown can overlap a start. Putting the peer
            // back then makes up for the one the tick removes, so the queue does not run dry.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            refill->GetNewPeers().push_back(peer);
        }
        // Tested after the pause, so that a deletion which begins in the middle of this call is
        // noticed as well.
        if (!alive)
            ++startsAfterDelete;
        ++starts;
        started.push_back(peer);
        return true;
    }
    bool IsAtConnectionLimit() const override { return atLimit; }
};

// Installs the fake manager's factory for its lifetime and collects the session's messages and
// statistics. The callbacks carry the rig's address, so it must stay where it was built.
struct QueueRig : SessionRig {
    SessionConnectionsFactory previous;
    CReportParameter statistics;
    std::vector<std::string> messages;

    QueueRig()
    {
        previous = SetConnectionsFactory([](BitTorrentSession&) -> std::unique_ptr<SessionConnections> {
            return std::make_unique<QueueConnections>();
        });
        callbacks.message = [](const char* text, void* user) {
            static_cast<QueueRig*>(user)->messages.emplace_back(text);
        };
        callbacks.user = this;
        MakePayload("one.bin", {{"one.bin", 40000}});
    }
    ~QueueRig()
    {
        // messages and statistics belong to this struct and are destroyed before the SessionRig
        // base. Shutting down here lets the session finish while both still exist.
        if (session)
            session->Shutdown();
        SetConnectionsFactory(previous);
    }
    // Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, and
    // the calling test carries on.
    void Begin()
    {
        session = std::make_unique<BitTorrentSession>(callbacks, 0, &statistics);
        ASSERT_EQ(session->Initialize(settings, &stop, &shared, &allowed, &active, info, nullptr, 0, nullptr), 0u)
            << session->GetErrorKind();
    }
    // Valid only after Begin, as live is null until a manager exists.
    QueueConnections& Connections() { return *QueueConnections::live.load(); }
    SessionPeerQueue& Peers() { return *static_cast<SessionPeerQueue*>(session->GetPeers()); }
    // The number that marks this download in a local peer's instance name, computed from the info
    // hash.
    uint32_t Adler() const
    {
        const auto hash = session->GetInfoHash();
        return Hash::Adler32(hash.data(), hash.size(), 0);
    }
    void Queue(const std::string& ip, int32_t port)
    {
        PeerAddress peer;
        peer.ip = ip;
        peer.port = port;
        session->AddPeerToQueue(peer);
    }
    // Lists the queue front first, so a comparison checks the order as well as the content.
    std::vector<std::string> QueueTexts()
    {
        std::vector<std::string> texts;
        for (const PeerAddress& peer : session->GetNewPeers())
            texts.push_back(peer.ip + ":" + std::to_string(peer.port));
        return texts;
    }
};

std::string Base64Of(const std::string& text)
{
    // Base64 needs 4 characters for every 3 bytes or part of them, plus the final zero, which
    // twice the size plus 8 always covers. The text is passed without a length, so it must hold no
    // zero byte; ids are escaped first.
    std::vector<char> out(text.size() * 2 + 8);
    Base64EncodeText(text.c_str(), out.data(), out.size());
    return out.data();
}

// Our peer ids: "CVL", 0x00, 0x02 and 15 digest bytes.
std::string PeerIdWith(uint8_t digestByte)
{
    // The length 5 keeps the zero byte inside the literal, which would otherwise end the string
    // after CVL.
    return std::string("CVL\0\x02", 5) + std::string(15, static_cast<char>(digestByte));
}

TEST(DownloaderPeerQueue, InstanceNamesFitOneLabelAndKeepTheNumber)
{
    // The length column adds the prefix of 4, the digits, the dash and the Base64 text. In the
    // fourth row that would be 4 + 10 + 1 + 52 = 67, so the name is cut to 63. This leaves 48
    // Base64 characters, room for 36 of the 37 printable ones.
    struct Case {
        uint32_t adler;
        uint8_t digestByte;
        std::size_t length;
        bool wholeId;  // the name still carries the whole printable peer id
    };
    // With 0x41 the printable id has 22 characters (Base64 32); 0x01 takes
    // two characters, so that it has 37 and its Base64 52: with ten digits
    // 67 in all.
    const Case cases[] = {
        {7, 0x41, 4 + 1 + 1 + 32, true},
        {4000000000u, 0x41, 4 + 10 + 1 + 32, true},
        {7, 0x01, 4 + 1 + 1 + 52, true},
        {4000000000u, 0x01, 63, false},
        {0xFFFFFFFFu, 0xFF, 63, false},
    };
    for (const Case& c : cases) {
        const std::string id = PeerIdWith(c.digestByte);
        const std::string name = LocalPeerInstanceName(c.adler, id);
        SCOPED_TRACE(name);
        EXPECT_EQ(name.size(), c.length);
        // 63 bytes is the limit for one DNS label.
        EXPECT_LE(name.size(), 63u);
        uint32_t number = 0;
        std::string text;
        ASSERT_TRUE(DecodeLocalPeerName(name, number, text));
        EXPECT_EQ(number, c.adler);
        const std::string printable = EscapeUnprintable(id, false);
        // Decoding yields the printable form and not the raw id, so the comparison is made against
        // the escaped text.
        EXPECT_EQ(text == printable, c.wholeId);
        EXPECT_EQ(printable.compare(0, text.size(), text), 0) << "a cut name keeps a prefix of the id";
    }
    // Uncut, the name of the all-unprintable id has 67 characters, which a
    // DNS label cannot hold; such a name from an older peer still decodes.
    const std::string uncut = "CVDN4000000000-" + Base64Of(EscapeUnprintable(PeerIdWith(0x01), false));
    EXPECT_EQ(uncut.size(), 67u);
    uint32_t number = 0;
    std::string text;
    EXPECT_TRUE(DecodeLocalPeerName(uncut, number, text));
}

TEST(DownloaderPeerQueue, DecodingRefusesMalformedNames)
{
    struct Case {
        const char* name;
        bool ok;
        uint32_t number;
        const char* text;
    };
    // The rows with a sign or a space before the digits matter because strtoul and its relatives
    // accept both. 4294967295 is the largest number that fits 32 bits and 4294967296 the first
    // that does not. Ten digits with leading zeros are still accepted.
    const Case cases[] = {
        {"CVDN12-QUJD", true, 12, "ABC"},
        {"CVDN4294967295-QQ==", true, 4294967295u, "A"},
        {"CVDN0000000001-QQ==", true, 1, "A"},
        // Only the first dash separates; the rest is Base64 with a stray
        // character that counts as 0.
        {"CVDN5-QQ==-x", true, 5, "A"},
        {"", false, 0, ""},
        {"CVD", false, 0, ""},
        {"CVDN", false, 0, ""},
        {"cvdn12-QUJD", false, 0, ""},
        {"CVDN12QUJD", false, 0, ""},
        {"CVDN12-", false, 0, ""},
        {"CVDN-QUJD", false, 0, ""},
        {"CVDN+12-QUJD", false, 0, ""},
        {"CVDN 12-QUJD", false, 0, ""},
        {"CVDN12a-QUJD", false, 0, ""},
        {"CVDN4294967296-QUJD", false, 0, ""},
        // Eleven digits: read whole it would wrap to 1.
        {"CVDN04294967297-QUJD", false, 0, ""},
        {"CVDN99999999999999999999-QUJD", false, 0, ""},
        // Decodes to nothing: a short group, or 0 bytes.
        {"CVDN12-QQ", false, 0, ""},
        {"CVDN12-AAAA", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t number = 0;
        std::string text;
        EXPECT_EQ(DecodeLocalPeerName(c.name, number, text), c.ok);
        // After a refusal the outputs are not examined, so the number and text of the refused rows
        // are only fillers.
        if (c.ok) {
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(DownloaderPeerQueue, TicksStartTheFrontPeerAndRemoveIt)
{
    struct Case {
        const char* what;
        uint32_t connectsPerTick;
        uint32_t queued;
        bool atLimit;
        bool ownerStop;
        uint32_t starts;
        uint32_t left;
    };
    // In the second row the queue holds ports 7000 and 7001. One tick starts 7000 three times and
    // then removes it once, which leaves 7001 in front.
    const Case cases[] = {
        {"one start", 1, 2, false, false, 1, 1},
        {"connectsPerTick 3: three starts of the front peer, one removal", 3, 2, false, false, 3, 1},
        {"empty queue", 3, 0, false, false, 0, 0},
        {"at the connection limit", 1, 2, true, false, 0, 2},
        {"the owner asked to stop", 1, 2, false, true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRig rig;
        // Set before Begin, which passes the settings to the session.
        rig.settings.connectsPerTick = c.connectsPerTick;
        rig.Begin();
        for (uint32_t i = 0; i < c.queued; ++i)
            rig.Queue("127.0.0.1", static_cast<int32_t>(7000 + i));
        // The limit and the stop flag are set after Begin: the manager has to exist first, and the
        // session should come up normally before it is told to stop.
        rig.Connections().atLimit = c.atLimit;
        rig.stop = c.ownerStop ? 1 : 0;
        rig.session->ConnectQueuedPeers();
        const std::vector<PeerAddress>& started = rig.Connections().started;
        EXPECT_EQ(started.size(), c.starts);
        // Every start must go to the front peer, even when one tick makes several.
        for (const PeerAddress& peer : started)
            EXPECT_EQ(peer.port, 7000);
        EXPECT_EQ(rig.session->GetNewPeers().size(), c.left);
        // The new front is checked only where a peer was removed and another remains.
        if (c.left != 0 && c.starts != 0) {
            EXPECT_EQ(rig.session->GetNewPeers().front().port, 7001);
        }
    }
}

TEST(DownloaderPeerQueue, LocalPeersOfThisDownloadGoFirst)
{
    QueueRig rig;
    rig.Begin();
    rig.Queue("10.1.1.1", 6881);
    rig.Queue("10.1.1.2", 6881);
    const uint32_t adler = rig.Adler();
    const std::string otherId = PeerIdWith(0x42);
    const std::string ours = LocalPeerInstanceName(adler, otherId);
    // The same peer id under another download's number, so only the number can be the reason for
    // ignoring it.
    const std::string others = LocalPeerInstanceName(adler + 1, otherId);

    // Not this download's, or no name at all: nothing changes.
    rig.Peers().AddRemovePeer(true, others, "192.168.1.9", 7001);
    // Right prefix and number but nothing after the dash, which DecodeLocalPeerName refuses.
    rig.Peers().AddRemovePeer(true, "CVDN" + std::to_string(adler) + "-", "192.168.1.9", 7001);
    EXPECT_EQ(rig.QueueTexts(), (std::vector<std::string>{"10.1.1.1:6881", "10.1.1.2:6881"}));
    EXPECT_FALSE(rig.Peers().IsPeerByDNSSD(otherId));
    EXPECT_EQ(rig.statistics.maxLocalPeers, 0);

    // Ours: ahead of the tracker's peers, and known as local by its id.
    rig.Peers().AddRemovePeer(true, ours, "192.168.1.9", 7001);
    EXPECT_EQ(rig.QueueTexts(),
              (std::vector<std::string>{"192.168.1.9:7001", "10.1.1.1:6881", "10.1.1.2:6881"}));
    // Asked with the raw id although the name carries the escaped one, so the lookup has to bridge
    // the two forms.
    EXPECT_TRUE(rig.Peers().IsPeerByDNSSD(otherId));
    EXPECT_FALSE(rig.Peers().IsPeerByDNSSD(PeerIdWith(0x43)));
    // Only one local peer has been added, yet the expected peak is 2, so this statistic is not
    // simply the number of peers added here.
    EXPECT_EQ(rig.statistics.maxLocalPeers, 2);
    // This tick takes the local peer off the queue, which is why the last check of this test finds
    // only the two others.
    rig.session->ConnectQueuedPeers();
    ASSERT_EQ(rig.Connections().started.size(), 1u);
    EXPECT_EQ(rig.Connections().started[0].ip, "192.168.1.9");

    // Gone again: no longer local; the peak stays.
    rig.Peers().AddRemovePeer(false, ours, "", 0);
    EXPECT_FALSE(rig.Peers().IsPeerByDNSSD(otherId));
    EXPECT_EQ(rig.Peers().CountLocalPeers(), 0u);
    EXPECT_EQ(rig.statistics.maxLocalPeers, 2);
    EXPECT_EQ(rig.QueueTexts(), (std::vector<std::string>{"10.1.1.1:6881", "10.1.1.2:6881"}));
}

TEST(DownloaderPeerQueue, RefuseFlagsFilterAddresses)
{
    // 203.0.113.0/29 is the range table, 198.51.100.4..7 a region group.
    const AddressRange range{0xCB007100u, 3};
    SetAddressRangeTableForTesting(&range, 1);
    RegionServerTable::Instance().AddRange("NA", "queue-test", 198, 51, 100, 4, 4);
    const uint32_t inRange = 0xCB007105u;
    const uint32_t inRegion = 0xC6336405u;
    const uint32_t other = 0x0A000001u;
    struct Case {
        uint8_t region, otherFlag, rangeFlag, outsideFlag;
        bool blockedInRange, blockedInRegion, blockedOther;
    };
    const Case cases[] = {
        {0, 0, 0, 0, false, false, false},
        {1, 0, 0, 0, false, true, false},
        {0, 1, 0, 0, true, false, true},
        {0, 0, 1, 0, true, false, false},
        {0, 0, 0, 1, false, true, true},
        {1, 0, 1, 0, true, true, false},
    };
    QueueRig rig;
    rig.Begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.region) + std::to_string(c.otherFlag) + std::to_string(c.rangeFlag) +
                     std::to_string(c.outsideFlag));
        // Changes the settings the running session reads, so one session serves all rows. Each row
        // writes all four flags, so nothing carries over from the row before.
        DownloadSettings& settings = const_cast<DownloadSettings&>(rig.session->GetSettings());
        settings.refuseRegionPeers = c.region;
        settings.refuseOtherPeers = c.otherFlag;
        settings.refuseRangePeers = c.rangeFlag;
        settings.refuseOutsideRangePeers = c.outsideFlag;
        EXPECT_EQ(rig.Peers().IsAddressBlocked(inRange), c.blockedInRange);
        EXPECT_EQ(rig.Peers().IsAddressBlocked(inRegion), c.blockedInRegion);
        EXPECT_EQ(rig.Peers().IsAddressBlocked(other), c.blockedOther);
    }
    // The table is global and was given the address of a local variable, so it is reset before
    // that variable goes out of scope.
    SetAddressRangeTableForTesting(nullptr, 0);
}

// A discovery service that takes every registration and remembers the
// name and port.
struct FakeDnsSd {
    // Static because the facility consists of plain function pointers with no object behind them.
    // The values outlast a case, so the test clears the name each time.
    static inline std::string name;
    static inline uint16_t port = 0;
    // Only its address is used, as a non-null reference for a registration.
    static inline int marker = 0;
    static int32_t Register(Platform::DnsSdRef* out, const char* n, const char*, uint16_t p,
                            Platform::DnsSdRegisterReply, void*)
    {
        name = n;
        // The port arrives in network byte order. Without the conversion, 7001 (0x1B59) would read
        // as 0x591B on a little-endian machine.
        port = ntohs(p);
        *out = reinterpret_cast<Platform::DnsSdRef>(&marker);
        return Platform::kDnsSdNoError;
    }
    static int32_t Refuse(Platform::DnsSdRef*, const char* n, const char*, uint16_t, Platform::DnsSdRegisterReply,
                          void*)
    {
        // The name is kept even though the call fails, which shows that a registration was
        // attempted.
        name = n;
        return Platform::kDnsSdUnknown;
    }
    // Browsing fails, so no peers turn up by themselves during these tests.
    static int32_t Browse(Platform::DnsSdRef*, const char*, Platform::DnsSdBrowseReply, void*)
    {
        return Platform::kDnsSdUnknown;
    }
    static int32_t Resolve(Platform::DnsSdRef*, const char*, const char*, const char*, Platform::DnsSdResolveReply,
                           void*)
    {
        return Platform::kDnsSdUnknown;
    }
    static int SocketOf(Platform::DnsSdRef) { return -1; }
    static int32_t Process(Platform::DnsSdRef) { return Platform::kDnsSdNoError; }
    static bool Expire(Platform::DnsSdRef) { return false; }
    static bool FullName(char*, const char*, const char*, const char*) { return false; }
    static void Deallocate(Platform::DnsSdRef) {}
};

TEST(DownloaderPeerQueue, RegistrationAdvertisesTheListeningPort)
{
    const Platform::DnsSdFacility taking{&FakeDnsSd::Register, &FakeDnsSd::Browse,   &FakeDnsSd::Resolve,
                                         &FakeDnsSd::SocketOf, &FakeDnsSd::Process,  &FakeDnsSd::Expire,
                                         &FakeDnsSd::FullName, &FakeDnsSd::Deallocate};
    // Differs from the working facility in the registration call alone, so a different outcome
    // comes from that call.
    Platform::DnsSdFacility refusing = taking;
    refusing.registerService = &FakeDnsSd::Refuse;
    struct Case {
        const Platform::DnsSdFacility* facility;
        uint8_t noLocalPeers;
        bool registered;
        const char* message;
    };
    const Case cases[] = {
        {&taking, 0, true, "Found Bonjour service and registering a local peer."},
        {&refusing, 0, false, "Not found Bonjour service."},
        {&taking, 1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "noLocalPeers");
        // Installed before Begin, because the session registers while it initializes.
        Platform::SetDnsSdForTesting(c.facility);
        FakeDnsSd::name.clear();
        QueueRig rig;
        rig.settings.noLocalPeers = c.noLocalPeers;
        rig.Begin();
        EXPECT_EQ(rig.statistics.localService, c.registered ? 1 : 0);
        // On success this is the advertised port, otherwise 0.
        EXPECT_EQ(rig.Peers().GetLocalService(), c.registered ? rig.session->GetListenPort() : 0u);
        if (c.message != nullptr) {
            // The id is raw bytes that may include zeros, so the length 20 is given explicitly.
            EXPECT_EQ(FakeDnsSd::name, LocalPeerInstanceName(rig.Adler(), std::string(reinterpret_cast<const char*>(
                                                                                        rig.session->GetPeerId().data()),
                                                                                    20)));
            EXPECT_NE(std::find(rig.messages.begin(), rig.messages.end(), c.message), rig.messages.end());
        } else {
            // With local peers switched off the service must not be asked at all. Both
            // registration fakes record the name, so an empty one proves it.
            EXPECT_TRUE(FakeDnsSd::name.empty());
        }
        if (c.registered) {
            EXPECT_EQ(FakeDnsSd::port, rig.session->GetListenPort());
        }
        // Shut down while the fake is still installed, so that whatever the session does with its
        // registration goes to the fake. The rig's destructor then calls Shutdown a second time.
        rig.session->Shutdown();
        Platform::SetDnsSdForTesting(nullptr);
    }
}

// A tick on the manager's thread while the session is shut down must not
// reach the connection manager once Shutdown has begun deleting it.
TEST(DownloaderPeerQueue, TicksDuringShutdownNeverReachADeletedManager)
{
    QueueRig rig;
    // The counters are static and outlive managers, so the one this test judges starts from zero.
    QueueConnections::startsAfterDelete = 0;
    // The overlap depends on thread timing, so many rounds are run to make hitting it likely.
    for (int round = 0; round < 500; ++round) {
        rig.Begin();
        rig.Connections().refill = rig.session.get();
        rig.Queue("127.0.0.1", 7000);
        // starts keeps growing over the rounds, so this round's first start shows as a change from
        // this value.
        const uint32_t before = QueueConnections::starts.load();
        std::atomic<bool> done{false};
        // The ticker uses a plain pointer, so it does not touch rig.session, which the main thread
        // resets later.
        BitTorrentSession* session = rig.session.get();
        std::thread ticker([&] {
            while (!done.load())
                session->ConnectQueuedPeers();
        });
        // Shut down while ticks are running.
        while (QueueConnections::starts.load() == before)
            std::this_thread::yield();
        session->Shutdown();
        // Raised only after Shutdown has returned, so ticks go on during the whole shutdown and
        // just after it.
        done = true;
        ticker.join();
        // Must follow the join, because the ticker calls into the session until then. It also
        // clears the old session away before the next Begin.
        rig.session.reset();
    }
    EXPECT_EQ(QueueConnections::startsAfterDelete.load(), 0u);
}

}  // namespace
}  // namespace Corvalde::Downloader::Testing
