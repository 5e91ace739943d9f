// The port mapping against fake_igd.py on loopback: descriptions of IGD
// version 1 and 2, existing entries of ours and of another host, the
// permanent-lease fall-back, oversized answers and the give-up flag.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UPNP/GatewayClient.h"
#include "UPNP/NetworkConfig.h"

// POSIX leaves the declaration of environ to the program. The constructor below hands it to
// posix_spawn so that the Python child inherits this process's environment.
extern char** environ;

namespace Corvalde::UPnP {
namespace {

namespace fs = std::filesystem;

// Runs one Python gateway process for as long as the object lives and points discovery at it. The
// description URL is set outside the object, so two gateways alive at once would overwrite each
// other's URL, and the first one destroyed would clear it. Tests therefore hold one at a time,
// each in its own scope.
class FakeGateway {
 public:
    // The text must be a JSON object with its opening brace, since the log path is spliced in
    // behind that brace. Any failure on the way leaves port_ at 0, which ok() reports, so a test
    // asserts ok() before it relies on the gateway.
    explicit FakeGateway(const std::string& caseJson)
    {
        char pattern[] = "/tmp/fake-igd-XXXXXX";
        const char* folder = mkdtemp(pattern);
        if (folder == nullptr) return;
        folder_ = folder;
        log_ = folder_ + "/log.jsonl";
        const std::string casePath = folder_ + "/case.json";
        std::string json = caseJson;
        // The comma is added only when the object already has a member, recognised by a colon.
        // {"kind": "v1"} becomes {"log": "...", "kind": "v1"}, while {} becomes {"log": "..."},
        // because a trailing comma would not be valid JSON.
        json.insert(json.find('{') + 1, "\"log\": \"" + log_ + "\"" + (json.find(':') != std::string::npos ? ", " : ""));
        // The temporary stream closes at the end of this statement, so the case file is complete
        // before the child is started.
        std::ofstream(casePath) << json;
        const std::string portFile = folder_ + "/port";
        std::vector<std::string> words = {UPNP_PYTHON3, UPNP_TEST_TOOLS "/fake_igd.py", "serve", casePath, "--port-file",
                                          portFile};
        // The pointers lead into the strings of words, which must therefore not change until the
        // spawn has returned. The closing null marks the end of the list for posix_spawn.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // posix_spawn returns its error instead of setting errno, and the pid is unspecified after
        // a failure. Resetting it to 0 keeps the destructor from signalling an unrelated process.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // The port file is the sign that the child is up. The wait ends after at most 200 rounds
        // of 20 ms, about 4 seconds, and is skipped when nothing was spawned.
        for (int i = 0; i < 200 && pid_ != 0 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // When the file never appeared, the extraction fails and port_ keeps its 0.
        std::ifstream(portFile) >> port_;
        url_ = "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml";
        SetDescriptionUrlForTesting(url_.c_str());
    }
    ~FakeGateway()
    {
        SetDescriptionUrlForTesting(nullptr);
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            // Reaping the child avoids a zombie and also makes sure it has ended before the folder
            // with its log is removed.
            waitpid(pid_, nullptr, 0);
        }
        if (!folder_.empty()) fs::remove_all(folder_);
    }
    bool ok() const { return port_ != 0; }
    const std::string& url() const { return url_; }
    // Reads the file anew on each call, so a test can look at the log between two steps. A log
    // that was never created reads as empty text, like an empty one.
    std::string Log() const
    {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Counts plain text matches in the log, not parsed requests, so a needle must spell the JSON
    // exactly as logged, including the blank after each colon. The search resumes one character
    // further on, so overlapping matches count too.
    int Count(const std::string& needle) const
    {
        const std::string log = Log();
        int count = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
        return count;
    }

 private:
    std::string folder_;
    std::string log_;
    std::string url_;
    pid_t pid_ = 0;
    int port_ = 0;
};

// Report hook for CNetworkConfig. The user pointer must be a vector of strings; the text is copied
// into it, so it need not outlive the call.
void Collect(const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); }

// Compares whole reports, so a report that merely contains the text does not count.
bool Has(const std::vector<std::string>& reports, const char* text)
{
    for (const auto& report : reports)
        if (report == text) return true;
    return false;
}

TEST(IgdDescription, KindsParseAndChoose)
{
    struct Case {
        const char* kind;
        const char* connection;
        bool cif;
        // Only the comparison with 1 matters below: 1 expects a connected gateway, and the 3 of
        // "nocif" expects one that is found but not connected.
        int pass;
    };
    const Case cases[] = {
        {"v1", "urn:schemas-upnp-org:service:WANIPConnection:1", true, 1},
        {"v2", "urn:schemas-upnp-org:service:WANIPConnection:2", true, 1},
        {"nested", "urn:schemas-upnp-org:service:WANIPConnection:1", true, 1},
        {"nocif", "urn:schemas-upnp-org:service:WANIPConnection:1", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeGateway gateway(std::string("{\"kind\": \"") + c.kind + "\"}");
        ASSERT_TRUE(gateway.ok());
        HttpAnswer answer;
        ASSERT_TRUE(HttpExchange(gateway.url().c_str(), "GET", {}, {}, kDescriptionLimit, answer, nullptr));
        // The near end of a connection to loopback is loopback itself. The mapping tests expect
        // this same address as the internal client.
        EXPECT_STREQ(answer.localAddress, "127.0.0.1");
        IgdDescription record{};
        ASSERT_TRUE(ParseRootDescEx(answer.body.data(), answer.body.size(), record));
        EXPECT_STREQ(record.kept[kFriendlyName], "Fake Gateway");
        EXPECT_EQ(std::string(record.kept[kModelName]), std::string("FakeModel ") + c.kind);
        EXPECT_STREQ(record.igd.first.servicetype, c.connection);
        EXPECT_STREQ(record.igd.first.controlurl, "/ctl");
        // An empty service type stands for a description without that service.
        EXPECT_EQ(record.igd.CIF.servicetype[0] != '\0', c.cif);

        {
            UPnPGatewayClient client;
            bool connected = false;
            // Discover succeeds for "nocif" as well. Its result says that a gateway was found, and
            // the connection state comes back separately through the flag.
            EXPECT_TRUE(client.Discover(connected, nullptr));
            EXPECT_EQ(connected, c.pass == 1);
        }
        // A device that does not answer is skipped.
        UPNPUrls urls{};
        IgdDescription chosen{};
        char local[16] = {};
        std::string dead = "http://127.0.0.1:1/rootDesc.xml";
        // Replaces the URL set by the gateway above, which is still running, so a failure here
        // comes from the dead address.
        SetDescriptionUrlForTesting(dead.c_str());
        UPnPGatewayClient silent;
        bool connected = true;
        EXPECT_FALSE(silent.Discover(connected, nullptr));
        EXPECT_EQ(GetValidIGDEx(nullptr, &urls, &chosen, local, nullptr), 0);
    }
}

TEST(IgdDescription, RootTextsCutAndBrokenXmlRefused)
{
    IgdDescription record{};
    const std::string longName(400, 'n');
    const std::string xml = "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                            "<modelName>" + longName + "</modelName></device></root>";
    ASSERT_TRUE(ParseRootDescEx(xml.data(), xml.size(), record));
    // The 400 characters are cut to the buffer size less one, which leaves room for the
    // terminating zero.
    EXPECT_EQ(std::string(record.kept[kModelName]), longName.substr(0, kDeviceTextSize - 1));
    const std::string other = "<root><device><deviceType>urn:x:device:Printer:1</deviceType><modelName>P</modelName>"
                              "</device></root>";
    IgdDescription printer{};
    ASSERT_TRUE(ParseRootDescEx(other.data(), other.size(), printer));
    // The text is well formed, so parsing succeeds, but the model name of a root that is no
    // gateway device is not kept.
    EXPECT_STREQ(printer.kept[kModelName], "");
    IgdDescription broken{};
    // 14 is the exact length of the text, 6 for the first tag and 8 for the second. Both elements
    // are still open at its end.
    EXPECT_FALSE(ParseRootDescEx("<root><device>", 14, broken));
}

TEST(UPnPCommands, ProtoFixAndErrorCode)
{
    // Letter case is ignored but the whole word must match: neither a longer word, nor a shorter
    // one, nor empty text is accepted.
    const std::pair<const char*, const char*> protocols[] = {
        {"TCP", "TCP"}, {"tcp", "TCP"}, {"uDp", "UDP"}, {"TCPX", nullptr}, {"TC", nullptr}, {"", nullptr}};
    for (const auto& [text, canonical] : protocols) {
        const char* fixed = ProtoFix(text);
        if (canonical == nullptr) EXPECT_EQ(fixed, nullptr) << text;
        else EXPECT_STREQ(fixed, canonical) << text;
    }
    EXPECT_EQ(ProtoFix(nullptr), nullptr);

    FakeGateway gateway("{\"only_permanent\": true}");
    ASSERT_TRUE(gateway.ok());
    const std::string control = "http://127.0.0.1:" + gateway.url().substr(17, gateway.url().find('/', 17) - 17) + "/ctl";
    const char* service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    EXPECT_EQ(UPNP_AddPortMappingEx(control.c_str(), service, "6881", "6881", "127.0.0.1", nullptr, "TCP", "1", "3600",
                                    nullptr),
              kOnlyPermanentLeases);
    EXPECT_EQ(UPNP_AddPortMappingEx(control.c_str(), service, "6881", nullptr, "127.0.0.1", nullptr, "TCP", "1", "0",
                                    nullptr),
              -2);
    SpecificEntry entry;
    // A SOAP error of the gateway is passed on as the result; 714 is UPnP's code for an entry that
    // does not exist.
    EXPECT_EQ(UPNP_GetSpecificPortMappingEntryEx(control.c_str(), service, "1", "TCP", entry, nullptr), 714);
    // The default description of a mapping without one.
    EXPECT_EQ(UPNP_AddPortMappingEx(control.c_str(), service, "6881", "6881", "127.0.0.1", nullptr, "TCP", "1", "0",
                                    nullptr),
              0);
    // Two of the three calls above got as far as the log: the refused one with lease 3600 and the
    // accepted one with lease 0. The one without an internal port was turned down before sending.
    EXPECT_EQ(gateway.Count("\"NewPortMappingDescription\": \"libminiupnpc\""), 2);
}

struct MapRun {
    bool mapped;
    std::vector<std::string> reports;
    UPnPPortState state;
};

// Runs one whole mapping with its reports collected. The state is copied before UnmapPort, so it
// shows the mapping as it stood.
MapRun MapAndUnmap(const GiveUpFlag* giveUp = nullptr, bool unmap = true)
{
    CNetworkConfig config;
    MapRun run{};
    config.SetReportHook(Collect, &run.reports);
    // A true result from MapPort does not prove a mapping, since mode 1 also answers true without
    // sending anything. The mapped field settles it.
    run.mapped = config.MapPort("127.0.1.1", 6881, 10, giveUp) && config.portState().mapped != 0;
    run.state = config.portState();
    if (unmap) config.UnmapPort();
    return run;
}

TEST(UPnPMapping, NewEntryAddedWithFiniteLeaseAndDeletedAtTheEnd)
{
    FakeGateway gateway("{\"kind\": \"v2\"}");
    ASSERT_TRUE(gateway.ok());
    const MapRun run = MapAndUnmap();
    EXPECT_TRUE(run.mapped);
    EXPECT_EQ(run.state.existedBefore, 0);
    EXPECT_STREQ(run.state.address, "127.0.0.1");
    EXPECT_EQ(run.state.lease, kMappingLeaseSeconds);
    EXPECT_STREQ(run.state.modelName, "FakeModel v2");
    EXPECT_TRUE(Has(run.reports, "Add UPnP Device port forward: 6881"));
    EXPECT_TRUE(Has(run.reports, "Removing port 6881 from UPnP device"));
    EXPECT_TRUE(Has(run.reports, "Success!"));
    EXPECT_EQ(gateway.Count("\"NewRemoteHost\": \"\", \"NewExternalPort\": \"6881\", \"NewProtocol\": \"TCP\", "
                            "\"NewInternalPort\": \"6881\", \"NewInternalClient\": \"127.0.0.1\", \"NewEnabled\": \"1\", "
                            "\"NewPortMappingDescription\": \"Corvalde Downloader\", \"NewLeaseDuration\": \"3600\""),
              1);
    // A request that named version 1 of the service would leave the first count short of the
    // number of logged actions.
    EXPECT_EQ(gateway.Count("WANIPConnection:2"), gateway.Count("\"action\""));
    EXPECT_EQ(gateway.Count("\"DeletePortMapping\""), 1);
}

TEST(UPnPMapping, ExistingEntriesOfOursAndOfAnotherHost)
{
    {
        SCOPED_TRACE("ours, enabled");
        FakeGateway gateway("{\"entries\": [{\"port\": 6881, \"client\": \"127.0.0.1\", \"enabled\": \"1\", "
                            "\"description\": \"keep\", \"lease\": \"0\"}]}");
        ASSERT_TRUE(gateway.ok());
        const MapRun run = MapAndUnmap();
        EXPECT_TRUE(run.mapped);
        EXPECT_EQ(run.state.existedBefore, 1);
        EXPECT_TRUE(Has(run.reports, "Port-mapping already exists."));
        EXPECT_FALSE(Has(run.reports, "Removing port 6881 from UPnP device"));
        EXPECT_EQ(gateway.Count("\"AddPortMapping\""), 1);  // only the write-back
        // Unmapping writes an entry that was there before back as it was found, with its own
        // description, instead of deleting it.
        EXPECT_EQ(gateway.Count("\"NewEnabled\": \"1\", \"NewPortMappingDescription\": \"keep\""), 1);
        EXPECT_EQ(gateway.Count("\"DeletePortMapping\""), 0);
    }
    {
        SCOPED_TRACE("ours, disabled");
        FakeGateway gateway("{\"entries\": [{\"port\": 6881, \"client\": \"127.0.0.1\", \"enabled\": \"0\", "
                            "\"description\": \"mine\", \"lease\": \"0\"}]}");
        ASSERT_TRUE(gateway.ok());
        const MapRun run = MapAndUnmap();
        EXPECT_TRUE(run.mapped);
        EXPECT_EQ(run.state.wasEnabled, 0);
        // Mapping overwrites the disabled entry with an enabled one under our description; the
        // unmapping then restores the old flag and text, which the next line checks.
        EXPECT_EQ(gateway.Count("\"NewEnabled\": \"1\", \"NewPortMappingDescription\": \"Corvalde Downloader\""), 1);
        EXPECT_EQ(gateway.Count("\"NewEnabled\": \"0\", \"NewPortMappingDescription\": \"mine\""), 1);
        EXPECT_EQ(gateway.Count("\"DeletePortMapping\""), 0);
    }
    // An entry of another host blocks the port even while it is disabled, and nothing is written
    // or deleted.
    for (const char* enabled : {"1", "0"}) {
        SCOPED_TRACE(std::string("another host, enabled ") + enabled);
        FakeGateway gateway(std::string("{\"entries\": [{\"port\": 6881, \"client\": \"192.0.2.7\", \"enabled\": \"") +
                            enabled + "\", \"description\": \"theirs\"}]}");
        ASSERT_TRUE(gateway.ok());
        const MapRun run = MapAndUnmap();
        EXPECT_FALSE(run.mapped);
        EXPECT_TRUE(Has(run.reports, "Port-mapping belongs to another host."));
        EXPECT_EQ(gateway.Count("\"AddPortMapping\""), 0);
        EXPECT_EQ(gateway.Count("\"DeletePortMapping\""), 0);
    }
}

TEST(UPnPMapping, PermanentLeaseOnlyWhenTheGatewayRefusesAFiniteOne)
{
    FakeGateway gateway("{\"only_permanent\": true}");
    ASSERT_TRUE(gateway.ok());
    const MapRun run = MapAndUnmap(nullptr, false);
    EXPECT_TRUE(run.mapped);
    // The state holds the lease that was finally granted, not the 3600 seconds asked for first.
    EXPECT_EQ(run.state.lease, 0u);
    EXPECT_EQ(gateway.Count("\"NewLeaseDuration\": \"3600\""), 1);
    EXPECT_EQ(gateway.Count("\"NewLeaseDuration\": \"0\""), 1);
}

TEST(UPnPMapping, RenewalOnlyPastHalfTheLease)
{
    FakeGateway gateway("{}");
    ASSERT_TRUE(gateway.ok());
    CNetworkConfig config;
    ASSERT_TRUE(config.MapPort("", 6881, 10, nullptr));
    const uint64_t start = config.portState().mappedAtMs;
    // Half of 3600 seconds is 1,800,000 ms. At 1,799,999 ms nothing is due, which still counts as
    // success; one millisecond later the mapping is sent again. The time is an argument, so the
    // test need not wait.
    EXPECT_TRUE(config.RenewMapping(start + kMappingLeaseSeconds * 1000 / 2 - 1));
    EXPECT_EQ(gateway.Count("\"AddPortMapping\""), 1);
    EXPECT_TRUE(config.RenewMapping(start + kMappingLeaseSeconds * 1000 / 2));
    EXPECT_EQ(gateway.Count("\"AddPortMapping\""), 2);
    config.UnmapPort();
}

TEST(UPnPMapping, OversizedAnswersFailTheirStep)
{
    {
        FakeGateway gateway("{\"description_size\": 1048576}");
        ASSERT_TRUE(gateway.ok());
        const MapRun run = MapAndUnmap();
        EXPECT_FALSE(run.mapped);
        EXPECT_TRUE(Has(run.reports, "No UPnP Device Found."));
    }
    {
        // The status query is the first SOAP answer: too long, no connected gateway.
        FakeGateway gateway("{\"soap_size\": 8192}");
        ASSERT_TRUE(gateway.ok());
        const MapRun run = MapAndUnmap();
        EXPECT_FALSE(run.mapped);
        EXPECT_TRUE(Has(run.reports, "No UPnP Device Found."));
    }
}

TEST(UPnPMapping, ModeOneSendsNothing)
{
    FakeGateway gateway("{}");
    ASSERT_TRUE(gateway.ok());
    CNetworkConfig config;
    EXPECT_TRUE(config.MapPort("127.0.0.1", 6881, 1, nullptr));
    EXPECT_EQ(config.portState().mapped, 0);
    // Unmapping without a mapping sends nothing either, so the log stays empty.
    config.UnmapPort();
    EXPECT_EQ(gateway.Log(), "");
}

TEST(UPnPMapping, GiveUpEndsAHangingRequest)
{
    FakeGateway gateway("{\"hang\": [\"AddPortMapping\"]}");
    ASSERT_TRUE(gateway.ok());
    GiveUpFlag flag{0};
    std::chrono::steady_clock::time_point raised;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the flag is set, so the measured span covers the whole reaction. The main
        // thread reads it only after join, which orders the two accesses.
        raised = std::chrono::steady_clock::now();
        flag.store(1);
    });
    CNetworkConfig config;
    EXPECT_FALSE(config.MapPort("", 6881, 10, &flag));
    const auto after = std::chrono::steady_clock::now();
    raiser.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(after - raised).count(), 300);
    EXPECT_EQ(config.portState().mapped, 0);
    // Giving up is not treated like a refused lease: no second attempt with a permanent one
    // follows.
    EXPECT_EQ(gateway.Count("\"AddPortMapping\""), 1);
}

}  // namespace
}  // namespace Corvalde::UPnP
