/*
 * Tests the HTTP GET client, first its URL splitting and request text on their own, then whole
 * requests over loopback against a plain socket, a fault server and nginx. Each request carries an
 * index into g_results as its user value. Record files what the callbacks report under that index,
 * while the test polls WaitFinished and then takes a copy with GetResult. NewResult has to come
 * before the request starts, because a callback may arrive before HttpGet has returned. Entries
 * are not removed between tests, so a late callback still finds its own entry and can't disturb
 * another test's.
 */
#include "Glue/HttpGet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/Loopback.h"
#include "Platform/Resolver.h"
#include "Support/HttpServers.h"

namespace Corvalde::DownloaderTest {
namespace {

using namespace Corvalde::Downloader;
namespace Net = Corvalde::Net;
namespace Platform = Corvalde::Platform;

using Clock = std::chrono::steady_clock;

// What the callbacks of one request said, by its user value.
struct Result {
    // Kinds in order of arrival, so tests can check the sequence as well as the number of each.
    std::vector<uint32_t> kinds;
    // Stays 0 until the finishing callback, and 0 is also what a failed request reports; only
    // kinds tells the two apart.
    uint32_t status = 0;
    std::string body;
};
// Guards g_results and its entries. NewResult can move the whole vector when it grows, so a
// reference into it is valid only while the lock is held.
std::mutex g_mutex;
std::vector<Result> g_results;

// Every kind is noted, but status and body are taken from the finishing callback alone. An index
// that NewResult did not give out makes at() throw.
void Record(uint32_t kind, uint32_t status, uint32_t user, const uint8_t* data, uint32_t length)
{
    std::lock_guard lock(g_mutex);
    Result& r = g_results.at(user);
    r.kinds.push_back(kind);
    if (kind == kHttpFinished) {
        r.status = status;
        // Data may be null, in which case the length is taken as 0 whatever the callback said.
        r.body.assign(reinterpret_cast<const char*>(data), data != nullptr ? length : 0);
    }
}

// A request ends in one of two ways. A refused connect reports only its own kind and no finish, so
// waiting for kHttpFinished alone would run into the time-out.
bool Finished(uint32_t user)
{
    std::lock_guard lock(g_mutex);
    const Result& r = g_results.at(user);
    return std::count(r.kinds.begin(), r.kinds.end(), kHttpFinished) > 0 ||
           std::count(r.kinds.begin(), r.kinds.end(), kHttpConnectFailed) > 0;
}

// The deadline is shared by all users, not granted to each: sixteen requests together get 30
// seconds. Users that are already done cost no wait.
bool WaitFinished(const std::vector<uint32_t>& users, int ms = 30000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (uint32_t user : users)
        while (!Finished(user)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    return true;
}

uint32_t NewResult()
{
    std::lock_guard lock(g_mutex);
    g_results.emplace_back();
    return uint32_t(g_results.size() - 1);
}

// Returns a copy, so the caller can look at it without the lock while other callbacks come in.
Result GetResult(uint32_t user)
{
    std::lock_guard lock(g_mutex);
    return g_results.at(user);
}

// The raw bytes a URL's server sends, read with a plain socket.
std::string FetchRaw(uint16_t port, const std::string& path)
{
    const int fd = Corvalde::Test::ConnectToLoopback(port);
    std::string out;
    if (fd < 0) return out;
    // The request is HTTP/1.0 without keep-alive, so the loop below reads until the server closes
    // and needs no parsing of lengths. A failed connect gives an empty string, which the caller
    // has to check.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, std::size_t(n));
    ::close(fd);
    return out;
}

// For tests that bring their own listener or need none. The resolver is reset here so that a
// replacement can't leak into later tests, even when a test body returns early.
class HttpGetLocal : public ::testing::Test {
protected:
    void SetUp() override { NetConnInit(); }
    void TearDown() override
    {
        Net::Conn::Shutdown();
        Platform::SetResolverForTesting(nullptr);
    }
};

// Adds the fault server and nginx. Inside these tests the plain name HttpGet means this class,
// which is why the function is called as Downloader::HttpGet.
class HttpGet : public StreamingTest::HttpServers {
protected:
    void SetUp() override
    {
        // This override replaces the base's SetUp, so it has to be called by hand.
        StreamingTest::HttpServers::SetUp();
        NetConnInit();
    }
    void TearDown() override { Net::Conn::Shutdown(); }
};

TEST(HttpGetURL, SplitTable)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    };
    // Must outlive the table below, which keeps only a pointer to its text. A host this long has
    // to be refused, not cut to fit.
    const std::string longHost = "http://" + std::string(2049, 'h') + "/";
    // The rows fix these rules: the scheme matches in any letter case while the host keeps its
    // own, and may be left out; a "://" inside the query is no scheme; a port is digits only, from
    // 1 to 65535; an empty host is refused. A space or line end is refused too, since it would end
    // the request line early.
    const Case cases[] = {
        {"http://tracker.example/announce?x=1", true, "tracker.example", 80, "/announce?x=1"},
        {"HTTP://Tracker.Example:6969/a", true, "Tracker.Example", 6969, "/a"},
        {"http:\\\\host/x", true, "host", 80, "/x"},
        {"host:8080", true, "host", 8080, "/"},
        {"http://host", true, "host", 80, "/"},
        {"host/p?next=http://other/", true, "host", 80, "/p?next=http://other/"},
        {"https://x/", false, "", 0, ""},
        {"ftp://x/", false, "", 0, ""},
        {"http://host:0/", false, "", 0, ""},
        {"http://host:65536/", false, "", 0, ""},
        {"http://host:80x/", false, "", 0, ""},
        {"http://host:/", false, "", 0, ""},
        {"http://:80/", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
        {"http://host/a b", false, "", 0, ""},
        {"http://host/a\r\nX-Injected: 1", false, "", 0, ""},
        {longHost.c_str(), false, "", 0, ""},
    };
    for (const Case& c : cases) {
        char host[kHttpHostSize], path[kHttpPathSize];
        uint16_t port = 0;
        ASSERT_EQ(HttpSplitURL(c.url, port, host, sizeof host, path, sizeof path), c.ok) << c.url;
        // The outputs have no agreed value after a refusal, so they are compared for accepted URLs
        // only.
        if (!c.ok) continue;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(HttpGetURL, RequestTextAndHeaderTable)
{
    Platform::SetResolverForTesting([](const char* name, uint32_t* addresses, uint32_t& count) {
        count = std::strcmp(name, "tracker.example") == 0 ? 1 : 0;
        addresses[0] = htonl(0x0A000001);
        return count == 1;
    });
    char request[kHttpRequestSize];
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(HttpBuildRequest("http://tracker.example/announce?x=1", address, port, request, sizeof request));
    // The address comes back in network byte order, the port in the machine's own.
    EXPECT_EQ(address, htonl(0x0A000001));
    EXPECT_EQ(port, 80);
    EXPECT_STREQ(request,
                 "GET /announce?x=1 HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Corvalde Downloader 2.2\r\n"
                 "Host: tracker.example\r\nAccept: */*\r\n\r\n");
    EXPECT_FALSE(HttpBuildRequest("http://unknown.example/", address, port, request, sizeof request));
    Platform::SetResolverForTesting(nullptr);

    int hashed = 0;
    for (const HttpHeaderName& entry : HttpHeaderNames) {
        // Entries with hash 0 have no stored hash to compare. The final count of 13 makes sure
        // this skip doesn't quietly empty the test.
        if (entry.hash == 0) continue;
        ++hashed;
        EXPECT_EQ(entry.hash, HttpHeaderHash(entry.name, std::strlen(entry.name))) << entry.name;
        std::string lower = entry.name;
        for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
        // The lowered name must give the same hash, because servers may send header names in any
        // letter case.
        EXPECT_EQ(entry.hash, HttpHeaderHash(lower.c_str(), lower.size())) << entry.name;
    }
    EXPECT_EQ(hashed, 13);
}

// A URL of a host and a port asks for "/"; an https URL gives no handle.
TEST_F(HttpGetLocal, PortOnlyURLAndHttps)
{
    uint16_t port = 0;
    const int listener = Corvalde::Test::ListenOnLoopback(port, 4);
    ASSERT_GE(listener, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const uint32_t user = NewResult();
    ASSERT_NE(Downloader::HttpGet(url.c_str(), user, Record), 0u);
    const int fd = Corvalde::Test::AcceptWithin(listener, 5000);
    ASSERT_GE(fd, 0);
    std::string got;
    char buffer[4096];
    // The request may arrive in several pieces, so reading goes on to the blank line. If the
    // client closes early the loop ends, and the checks below fail instead of blocking.
    while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, std::size_t(n));
    }
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "GET / HTTP/1.0");
    EXPECT_NE(got.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    ASSERT_TRUE(WaitFinished({user}));
    const Result r = GetResult(user);
    // Compares the full list: one connect, then one finish, and nothing else.
    EXPECT_EQ(r.kinds, (std::vector<uint32_t>{kHttpConnected, kHttpFinished}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "ok");
    ::close(listener);

    EXPECT_EQ(Downloader::HttpGet("https://x/", NewResult(), Record), 0u);
}

// A refused connect is reported as kind 3 only.
TEST_F(HttpGetLocal, RefusedConnectIsKindThree)
{
    const uint32_t user = NewResult();
    const std::string url = "http://127.0.0.1:" + std::to_string(Corvalde::Test::FreeLoopbackPort()) + "/";
    ASSERT_NE(Downloader::HttpGet(url.c_str(), user, Record), 0u);
    ASSERT_TRUE(WaitFinished({user}));
    // The wait gives a wrongly sent finish time to arrive; without it the exact comparison below
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(GetResult(user).kinds, std::vector<uint32_t>{kHttpConnectFailed});
}

// Every scripted answer, whole and split at every byte (including between
// CR and LF), parses to the same kind, status and body.
TEST_F(HttpGet, ScriptTable)
{
    struct Case {
        const char* name;
        uint32_t status;
        const char* body;
    };
    // Rows with status 0 are answers that must end as failures, and their body is empty too, so
    // bytes received before the failure are not handed over. Status 404 likewise comes with an
    // empty body.
    const Case cases[] = {
        {"length-nospace", 200, "0123456789abcde"},
        {"length-lowercase", 200, "0123456789abcde"},
        {"chunked-lowercase", 200, "Wikipedia in chunks"},
        {"one-chunk", 200, "hello"},
        {"range", 206, "0123456789"},
        {"range-bad", 206, ""},
        {"redirect3", 200, "the last body"},
        {"loop", 0, ""},
        {"no-location", 0, ""},
        {"https-location", 0, ""},
        {"cut", 0, ""},
        {"cut-chunked", 0, ""},
        {"bad-chunk", 0, ""},
        {"huge-length", 0, ""},
        {"unsized", 200, "read until the server closes"},
        {"not-found", 404, ""},
        {"garbage", 0, ""},
        {"zero-length", 200, "surplus"},
        {"long-line", 200, "body"},
    };
    // The peak covers all requests since the last reset, so earlier tests must not count towards
    // the check at the end.
    ResetHttpGetPeakCapacityForTesting();
    for (const Case& c : cases) {
        const std::string path = std::string("/script?case=") + c.name;
        // The raw length sets how many split positions there are. FetchRaw follows no redirect, so
        // for a redirecting case this is the length of the first answer.
        const std::size_t size = FetchRaw(servers.faultPort, path).size();
        ASSERT_GT(size, 0u) << c.name;
        // A few at a time: each split answer takes 20 ms.
        constexpr std::size_t kBatch = 16;
        // Both ends are included, so an answer of 40 bytes gives 41 splits in batches 0 to 15, 16
        // to 31 and 32 to 40. Splits 0 and 40 leave one side empty, which is the whole answer in
        // one piece.
        for (std::size_t first = 0; first <= size; first += kBatch) {
            std::vector<uint32_t> users;
            for (std::size_t split = first; split <= size && split < first + kBatch; ++split) {
                const uint32_t user = NewResult();
                const std::string url = servers.Fault(path + "&split=" + std::to_string(split));
                ASSERT_NE(Downloader::HttpGet(url.c_str(), user, Record), 0u);
                users.push_back(user);
            }
            ASSERT_TRUE(WaitFinished(users)) << c.name;
            for (std::size_t i = 0; i < users.size(); ++i) {
                const Result r = GetResult(users[i]);
                // Users were added in split order, so entry i of the batch belongs to split first
                // + i.
                const std::string where = std::string(c.name) + " split " + std::to_string(first + i);
                // Must stop the test, because back() on an empty vector is undefined.
                ASSERT_FALSE(r.kinds.empty()) << where;
                // Only the last kind is fixed here, since each followed redirect adds another
                // connect in front of it.
                EXPECT_EQ(r.kinds.back(), kHttpFinished) << where;
                EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), kHttpFinished), 1) << where;
                EXPECT_EQ(r.status, c.status) << where;
                EXPECT_EQ(r.body, c.body) << where;
            }
        }
    }
    // The declared terabyte was never allocated.
    EXPECT_LE(HttpGetPeakCapacityForTesting(), kHttpFirstBody);
}

// A redirect loop follows five redirects and ends at the sixth 3xx.
TEST_F(HttpGet, RedirectLoopEndsAfterFiveFollowUps)
{
    const uint32_t user = NewResult();
    ASSERT_NE(Downloader::HttpGet(servers.Fault("/script?case=loop").c_str(), user, Record), 0u);
    ASSERT_TRUE(WaitFinished({user}));
    const Result r = GetResult(user);
    // The first request and five follow-ups connect once each, which makes six; the sixth answer
    // is again a redirect and ends the request with status 0.
    EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), kHttpConnected), 6);
    EXPECT_EQ(r.status, 0u);
}

// Header lines without end: the request ends once the section passes 64 KiB.
TEST_F(HttpGet, EndlessHeaderSectionEndsTheRequest)
{
    const uint32_t user = NewResult();
    ASSERT_NE(Downloader::HttpGet(servers.Fault("/script?case=flood").c_str(), user, Record), 0u);
    // This is half of the check: a client that kept on reading headers would not finish before the
    // time-out.
    ASSERT_TRUE(WaitFinished({user}));
    EXPECT_EQ(GetResult(user).status, 0u);
}

// nginx: a whole file and a missing one.
TEST_F(HttpGet, FilesFromNginx)
{
    // Both requests run at the same time, each with its own entry, so their callbacks may
    // interleave.
    const uint32_t file = NewResult(), missing = NewResult();
    ASSERT_NE(Downloader::HttpGet(servers.Nginx("/f.bin").c_str(), file, Record), 0u);
    ASSERT_NE(Downloader::HttpGet(servers.Nginx("/missing").c_str(), missing, Record), 0u);
    ASSERT_TRUE(WaitFinished({file, missing}));
    const Result f = GetResult(file);
    EXPECT_EQ(f.status, 200u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received rather than the
    // whole file.
    EXPECT_TRUE(f.body == StreamingTest::FixedFileBytes()) << f.body.size();
    const Result m = GetResult(missing);
    EXPECT_EQ(m.status, 404u);
    // nginx normally sends an error page with its 404, but the client does not pass that on as a
    // body.
    EXPECT_TRUE(m.body.empty());
    // The space behind the name keeps a longer path with the same beginning from matching.
    EXPECT_NE(servers.RequestsLog().find("GET /f.bin "), std::string::npos) << servers.RequestsLog();
}

// The caller's close ends the request with its one kind 4.
TEST_F(HttpGet, CloseByTheCaller)
{
    const uint32_t user = NewResult();
    const NetConnHandle h = Downloader::HttpGet(servers.Fault("/stall?after=100").c_str(), user, Record);
    ASSERT_NE(h, 0u);
    // Gives the request time to get under way, so that the close meets a transfer in progress
    // rather than a connect still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpGetClose(h);
    ASSERT_TRUE(WaitFinished({user}));
    const Result r = GetResult(user);
    EXPECT_EQ(r.status, 0u);
    // WaitFinished also accepts a failed connect, so the count is what proves that the close
    // produced a finish, and just one.
    EXPECT_EQ(std::count(r.kinds.begin(), r.kinds.end(), kHttpFinished), 1);
}

}  // namespace
}  // namespace Corvalde::DownloaderTest
