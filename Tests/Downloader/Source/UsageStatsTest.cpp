/*
 * Exercises usage-statistics reporting from the public calls down to the HTTP request line. A
 * loopback server records what arrives, and the fixture puts its address in the endpoint table
 * under US, so a US locale leads every report to it. The chosen announce URL outlives a single
 * SetLocale call, so the tests clear it with SetAnnounceURL(nullptr) before they pick a locale,
 * then send and compare the recorded lines. The endpoint table is shared state too and is put back
 * after each test.
 */
#include "UsageStats.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Loopback.h"
#include "UsageStatsAnnounce.h"

namespace Corvalde::Downloader::Tracker {
namespace {

// A loopback HTTP server that keeps the request line of every request and
// answers each with an empty 200.
class RequestLineServer {
public:
    // port_ is declared before fd_, so its 0 is stored first and ListenOnLoopback then overwrites
    // it. With the members swapped, the initializer would wipe the port.
    RequestLineServer() : fd_(Corvalde::Test::ListenOnLoopback(port_, 16))
    {
        // Started in the body, when every member exists: Serve uses mutex_ and lines_, which are
        // declared after thread_.
        thread_ = std::thread([this] { Serve(); });
    }
    ~RequestLineServer()
    {
        // The thread polls fd_ until it sees stop_, so the descriptor is closed only after the
        // join.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle server takes to notice stop_.
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            // One request may arrive over several reads, so reading goes on to the blank line that
            // ends the headers. On end of stream or an error, whatever came is still recorded.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, std::size_t(got));
            }
            {
                // Recorded before the answer goes out: a client that has its response can count on
                // Lines() holding the request, so the tests need no waiting.
                std::lock_guard lock(mutex_);
                lines_.push_back(request.substr(0, request.find("\r\n")));
            }
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(client, answer, sizeof answer - 1);
            close(client);
        }
    }

    uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class UsageStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetEndpointTable({{"US", server.Url()}});
        SetAppName("CV");
        SetVersion("2.2");
    }
    // The fixture's server is destroyed after TearDown, so the table stops naming it while it
    // still listens.
    void TearDown() override { SetEndpointTable(DefaultEndpointTable()); }

    RequestLineServer server;
};

TEST_F(UsageStatsTest, LocaleChoosesTheEndpointOnceUntilCleared)
{
    // The full table replaces the fixture's US-only one. Nothing is sent in this test, so the real
    // endpoints are only compared as text.
    SetEndpointTable(DefaultEndpointTable());
    struct Case {
        const char* locale;
        const char* region;
    };
    // The country part decides, not the language: ESMX gives US but esES gives EU. ESMX and engb
    // also show that letter case does not matter.
    const Case cases[] = {{"enUS", "US"}, {"ESMX", "US"}, {"deDE", "EU"}, {"engb", "EU"}, {"esES", "EU"},
                          {"frFR", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"}, {"zhCN", "CN"}, {"zhTW", "TW"},
                          {"ptBR", nullptr}, {"", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Without this, the URL chosen by the first case would be returned for all later ones.
        SetAnnounceURL(nullptr);
        const char* url = SetLocale(c.locale);
        if (c.region == nullptr) {
            EXPECT_EQ(url, nullptr);
        } else {
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(url, DefaultEndpointTable()[c.region]);
        }
    }
    SetAnnounceURL(nullptr);
    const std::string us = SetLocale("enUS");
    // The locale changes to koKR, yet the URL stays the US one until it is cleared.
    EXPECT_EQ(std::string(SetLocale("koKR")), us);
    EXPECT_STREQ(GetLocale(), "koKR");
    SetAnnounceURL(nullptr);
    EXPECT_EQ(std::string(SetLocale("koKR")), DefaultEndpointTable()["KR"]);
}

TEST_F(UsageStatsTest, MessageReportIsEncodedAndFollowedByAStoppedRequest)
{
    SetAnnounceURL(nullptr);
    ASSERT_NE(SetLocale("enUS"), nullptr);
    // The text holds the characters that would break the request: & and = split the query, the
    // comma splits the stats fields, and CR LF would end the request line.
    EXPECT_TRUE(SendMessage("a b&c=d,e\r\nX: y #"));
    const auto lines = server.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string tag = "GET /announce?info_hash=DOTRYASHMOORKEEPSAKE&peer_id=";
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(tag, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("&port=3724&uploaded=0&downloaded=0&left=1&event=started&stats=app=CV,ver=2.2,"
                            "lang=enUS,msg=a%20b%26c%3Dd%2Ce%0D%0AX%3A%20y%20%23 HTTP/"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("&uploaded=0&downloaded=1&left=0&event=stopped HTTP/"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("&stats="), std::string::npos);
}

TEST_F(UsageStatsTest, StatusReportErrorOnlyWhenNotZero)
{
    SetAnnounceURL(nullptr);
    SetLocale("esMX");
    EXPECT_TRUE(SendStatus(3, 1, 0));
    EXPECT_TRUE(SendStatus(3, 2, 5));
    const auto lines = server.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // The " HTTP/" right after sta=1 proves that no err field follows.
    EXPECT_NE(lines[0].find("lang=esMX,stg=3,sta=1 HTTP/"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("lang=esMX,stg=3,sta=2,err=5 HTTP/"), std::string::npos) << lines[2];
}

TEST_F(UsageStatsTest, NothingIsSentWithoutAnEndpoint)
{
    SetAnnounceURL(nullptr);
    EXPECT_EQ(SetLocale("ptBR"), nullptr);
    EXPECT_FALSE(SendMessage("x"));
    // The empty table: even a locale with a region sends nothing.
    SetEndpointTable({});
    EXPECT_EQ(SetLocale("enUS"), nullptr);
    EXPECT_FALSE(SendMessage("x"));
    // Even an explicit URL of a live server does not get a report out while the table is empty.
    SetAnnounceURL(server.Url().c_str());
    EXPECT_FALSE(SendStatus(1, 1, 1));
    EXPECT_TRUE(server.Lines().empty());
}

TEST_F(UsageStatsTest, IdentityAndTexts)
{
    const std::string peerId = GetPeerId();
    EXPECT_EQ(peerId.size(), 20u);
    EXPECT_EQ(std::string(GetPeerId()), peerId);
    const std::string key = GetKey();
    ASSERT_EQ(key.size(), 8u);
    for (char c : key) EXPECT_TRUE(c >= '0' && c <= '8') << key;

    SetAppName(std::string(2000, 'a').c_str());
    EXPECT_EQ(std::string(GetAppName()).size(), 1023u);
    EXPECT_EQ(FormatString("%s-%d", "x", 5), "x-5");
    // The slash passes unencoded, while the tilde, the space and byte 1 become two-digit uppercase
    // hex, with a leading zero for %01.
    EXPECT_EQ(URLEncode(std::string("a-_./~ \x01")), "a-_./%7E%20%01");
}

TEST_F(UsageStatsTest, InstalledAnnounceSendsThroughTheNamespace)
{
    UsageStatsAnnounce* previous = SetUsageStatsAnnounce(nullptr);
    InstallUsageStatsAnnounce();
    UsageStatsAnnounce& announce = GetUsageStatsAnnounce();
    {
        UsageStatsLock lock(announce);
        announce.SetAppCode("DL");
        announce.ClearAnnounceUrl();
        announce.SetLocale("enUS");
        EXPECT_TRUE(announce.SendMessage("report"));
        EXPECT_EQ(announce.GetAppCode(), "DL");
    }
    SetUsageStatsAnnounce(previous);
    const auto lines = server.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The version comes from SetUp's SetVersion, so the installed announce shares its state with
    // the free functions, while SetAppCode has replaced CV by DL.
    EXPECT_NE(lines[0].find("stats=app=DL,ver=2.2,lang=enUS,msg=report "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace Corvalde::Downloader::Tracker
