// DownloadURL against nginx, the fault server and python's own server,
// which the harness starts for each test on free loopback ports.
#include "URL/DownloadURL.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "Support/HttpServers.h"
#include "Support/RecordingCallback.h"
#include "Support/TestFiles.h"
#include "URL/TextFetcher.h"

// Runs requests through DownloadURL and compares the calls that a RecordingCallback noted, as text
// and in order, with the expected list. In synchronous mode the calls come on the requesting
// thread before DownloadURL returns, and the return value tells whether the download succeeded. In
// asynchronous mode true means that the request was started; the calls come on another thread, so
// the callback must live until its completion, which Fetch() waits for. Later tests cover faults,
// cancelling, many threads at once and a process that exits during transfers.
extern char** environ;

namespace StreamingTest {
namespace {

namespace URL = Corvalde::URL;
using Calls = std::vector<std::string>;

// Built on first use and kept for the life of the process, so the reference stays valid for the
// callers.
const std::string& FileBytes()
{
    static const std::string bytes = FixedFileBytes();
    return bytes;
}

// Runs one request to its end: true when DownloadURL returned true.
bool Fetch(RecordingCallback& callback, const std::string& url)
{
    const bool started = URL::DownloadURL(url.c_str(), &callback);
    // A request that was not started brings no completion to wait for, and a synchronous one has
    // already had it.
    if (started && !callback.synchronous) {
        EXPECT_TRUE(callback.Wait()) << url;
    }
    return started;
}

// Lines of nginx's access log that request path.
// nginx writes a request's log line after the answer has gone out, so a
// caller that knows how many lines to expect waits for them a while.
std::vector<std::vector<std::string>> LogLines(const HttpHarness& servers, const std::string& path,
                                               std::size_t atLeast = 0)
{
    std::vector<std::vector<std::string>> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // The whole log is read again in each round, so the lines of the round before must go or
        // they would be counted twice.
        lines.clear();
        std::istringstream log(servers.RequestsLog());
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            std::string word;
            while (words >> word) fields.push_back(word);
            // The tests read field 0 as the method, 1 as the path, 3 as the status and 5 as the
            // connection. The path must match entirely, so /slow/f.bin does not count for /f.bin.
            // The size check skips lines too short to have a path.
            if (fields.size() >= 2 && fields[1] == path) lines.push_back(fields);
        }
        // With atLeast at 0 the first reading is returned. After the deadline the result may be
        // shorter than asked, so callers that index it must check its size.
        if (lines.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string PercentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and the shift below must give an
    // index from 0 to 15.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '/' || c == '.') {
            out += char(c);
        } else {
            // A question mark, 0x3F, becomes %3F. The percent sign is encoded too, so text that is
            // already encoded gains another layer and can be nested.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

using StreamingURLSequence = HttpServers;

// The calls of each answer, in both modes where they differ only in how
// the body arrives.
TEST_F(StreamingURLSequence, CallsOfEachAnswer)
{
    struct Case {
        const char* name;
        std::string url;
        void (*setup)(RecordingCallback&);
        bool synchronous;
        bool started;
        Calls calls;
    };
    // Lambdas without captures convert to the plain function pointer that Case holds.
    auto none = [](RecordingCallback&) {};
    auto range = [](RecordingCallback& c) { c.range = {100, 199}; };
    // An end of -1 leaves the range open: from 1048000 to the last byte, 1048575, are 576 bytes.
    auto halfRange = [](RecordingCallback& c) { c.range = {1048000, -1}; };
    auto head = [](RecordingCallback& c) { c.wantsBody = false; };
    // "data=*" stands for a body arriving in pieces of no fixed number, "data=100" for one call
    // with the whole body. A request without a body still gets "data=0" in synchronous mode but no
    // data call in asynchronous mode. After a redirect only the final answer is reported, and a
    // server that ignores the range counts as a success with status 200 and the full body.
    const std::vector<Case> cases = {
        {"range async", servers.Nginx("/f.bin"), range, false, true,
         {"status=206", "success", "content-range=100-199/1048576", "content-length=100", "last-modified", "data=*",
          "complete=0"}},
        {"range sync", servers.Nginx("/f.bin"), range, true, true,
         {"status=206", "success", "content-range=100-199/1048576", "content-length=100", "last-modified",
          "data=100", "complete=0"}},
        {"half range", servers.Nginx("/f.bin"), halfRange, true, true,
         {"status=206", "success", "content-range=1048000-1048575/1048576", "content-length=576", "last-modified",
          "data=576", "complete=0"}},
        {"whole sync", servers.Nginx("/f.bin"), none, true, true,
         {"status=200", "success", "content-length=1048576", "last-modified", "data=1048576", "complete=0"}},
        {"empty sync", servers.Nginx("/empty.txt"), none, true, true,
         {"status=200", "success", "content-length=0", "last-modified", "data=0", "complete=0"}},
        {"head async", servers.Nginx("/f.bin"), head, false, true,
         {"status=200", "success", "content-length=1048576", "last-modified", "complete=0"}},
        {"head sync", servers.Nginx("/f.bin"), head, true, true,
         {"status=200", "success", "content-length=1048576", "last-modified", "data=0", "complete=0"}},
        {"followed 302", servers.Nginx("/r302"), none, true, true,
         {"status=200", "success", "content-length=1048576", "last-modified", "data=1048576", "complete=0"}},
        {"range ignored", servers.Plain("/f.bin"), range, true, true,
         {"status=200", "success", "content-length=1048576", "last-modified", "data=1048576", "complete=0"}},
        {"file async", "file:///etc/hostname", none, false, true, {"status=-1", "complete=1"}},
        {"file sync", "file:///etc/hostname", none, true, false, {"status=-1", "complete=1"}},
    };
    for (const Case& c : cases) {
        RecordingCallback callback;
        callback.synchronous = c.synchronous;
        c.setup(callback);
        EXPECT_EQ(Fetch(callback, c.url), c.started) << c.name;
        EXPECT_EQ(callback.Calls(), c.calls) << c.name;
        // The thread that makes the calls is part of the contract: the requester's own in
        // synchronous mode, a different one otherwise.
        EXPECT_EQ(callback.onRequester, c.synchronous) << c.name;
        EXPECT_FALSE(callback.afterComplete) << c.name;
    }
}

TEST_F(StreamingURLSequence, RangedBodiesAreTheFilesBytes)
{
    for (bool synchronous : {false, true}) {
        RecordingCallback callback;
        callback.synchronous = synchronous;
        callback.range = {100, 199};
        ASSERT_TRUE(Fetch(callback, servers.Nginx("/f.bin")));
        // Both ends of the range are included, so 100 to 199 are 100 bytes.
        EXPECT_EQ(callback.body, FileBytes().substr(100, 100));
    }
    RecordingCallback whole;
    ASSERT_TRUE(Fetch(whole, servers.Nginx("/f.bin")));
    EXPECT_EQ(whole.body, FileBytes());
}

TEST_F(StreamingURLSequence, EachStatusOfTheMapping)
{
    struct Case {
        std::string url;
        int32_t status;
        // The result handed to OnComplete. 400, 403 and 404 have codes of their own, while 401,
        // 500, 418 and the bare 302 share the general code 1.
        int32_t result;
    } cases[] = {
        {servers.Nginx("/e400"), 400, 10}, {servers.Nginx("/e401"), 401, 1}, {servers.Nginx("/e403"), 403, 6},
        {servers.Nginx("/e404"), 404, 3},  {servers.Nginx("/e500"), 500, 1}, {servers.Nginx("/missing"), 404, 3},
        {servers.Fault("/status?code=418"), 418, 1}, {servers.Fault("/status?code=302"), 302, 1},
    };
    for (const Case& c : cases) {
        for (bool synchronous : {false, true}) {
            RecordingCallback callback;
            callback.synchronous = synchronous;
            // The same answer gives true in asynchronous mode, where the request did start, and
            // false in synchronous mode, where the return value stands for the outcome.
            EXPECT_EQ(Fetch(callback, c.url), !synchronous) << c.url;
            EXPECT_EQ(callback.Calls(), (Calls{"status=" + std::to_string(c.status),
                                                "complete=" + std::to_string(c.result)}))
                << c.url << (synchronous ? " sync" : " async");
        }
    }
}

TEST_F(StreamingURLSequence, NotModifiedSinceTheLastModifiedDate)
{
    // A request without a body is enough to learn the date that the server gives for the file.
    RecordingCallback first;
    first.synchronous = true;
    first.wantsBody = false;
    ASSERT_TRUE(Fetch(first, servers.Nginx("/f.bin")));
    ASSERT_FALSE(first.lastModified.empty());
    for (bool synchronous : {false, true}) {
        RecordingCallback again;
        again.synchronous = synchronous;
        // Only a pointer is handed over here, so first has to outlive the requests made with it.
        again.ifModifiedSince = first.lastModified.c_str();
        EXPECT_EQ(Fetch(again, servers.Nginx("/f.bin")), !synchronous);
        // An unchanged file ends with result 4 and without the success call, so the synchronous
        // request returns false.
        EXPECT_EQ(again.Calls(), (Calls{"status=304", "complete=4"}));
    }
    // One request for the date and one conditional request per mode make three lines; the wait is
    // needed as the last may be written late.
    const auto lines = LogLines(servers, "/f.bin", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0][0], "HEAD");
    EXPECT_EQ(lines[1][3], "304");
    // The date must reach the server exactly as it was received, not parsed and formatted anew.
    EXPECT_NE(servers.RequestsLog().find("\"" + first.lastModified + "\""), std::string::npos);
}

// The request headers as the fault server's echo lists them.
TEST_F(StreamingURLSequence, RequestFormsReachTheServer)
{
    struct Case {
        const char* name;
        void (*setup)(RecordingCallback&);
        // Entries of present are complete lines of the echo, entries of absent are fragments that
        // may occur nowhere in it. "hello" arrives as 68656c6c6f0d0a: a line end is added to the
        // body and counted, hence a length of 7.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"post", [](RecordingCallback& c) { c.postBody = "hello"; },
         {"method=POST", "header=Content-type: text/html", "body=68656c6c6f0d0a", "header=Content-Length: 7"},
         {"header=Expect"}},
        {"post typed",
         [](RecordingCallback& c) {
             // An empty body that is set still makes a POST, which carries just the added line
             // end. Not wanting a body does not turn it into a HEAD either, and the echo is still
             // delivered for the checks below.
             c.postBody = "";
             c.postContentType = "text/plain";
             c.wantsBody = false;
         },
         {"method=POST", "header=Content-type: text/plain", "body=0d0a"}, {"text/html"}},
        {"get", [](RecordingCallback&) {}, {"method=GET", "body="}, {"header=Range", "header=Cookie",
                                                                     "header=If-Modified-Since"}},
        {"range", [](RecordingCallback& c) { c.range = {0, 99}; }, {"header=Range: bytes=0-99"}, {}},
        {"open range", [](RecordingCallback& c) { c.range = {5, -1}; }, {"header=Range: bytes=5-"}, {}},
        {"cookie", [](RecordingCallback& c) { c.cookie = {"a", "b"}; }, {"header=Cookie: a=b"}, {}},
        {"cookie without value", [](RecordingCallback& c) { c.cookie = {"a", nullptr}; }, {}, {"header=Cookie"}},
        {"cookie without name", [](RecordingCallback& c) { c.cookie = {nullptr, "b"}; }, {}, {"header=Cookie"}},
        {"since", [](RecordingCallback& c) { c.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT"; },
         {"header=If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, {}},
    };
    for (const Case& c : cases) {
        RecordingCallback callback;
        callback.synchronous = true;
        c.setup(callback);
        ASSERT_TRUE(Fetch(callback, servers.Fault("/echo"))) << c.name;
        // The added newline pins the end of the line: "body=" then matches only an empty body, and
        // "bytes=5-" only a range without an end.
        for (const std::string& line : c.present)
            EXPECT_NE(callback.body.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << callback.body;
        for (const std::string& text : c.absent)
            EXPECT_EQ(callback.body.find(text), std::string::npos) << c.name << ": " << text << "\n" << callback.body;
    }
}

using StreamingURLRequest = HttpServers;

// Requests that cannot be made return false and call nothing that answers.
TEST_F(StreamingURLRequest, RefusedRequestsCallNothing)
{
    // Only -1 marks an open end, so -2 is refused, as are a negative start and an end before the
    // start. A line break in a cookie, date or content type would begin a header of its own, so
    // such a request must not be sent at all.
    struct Case {
        const char* name;
        std::string url;
        void (*setup)(RecordingCallback&);
    } cases[] = {
        {"bad url", "http://[", [](RecordingCallback&) {}},
        {"no url", "", [](RecordingCallback&) {}},
        {"negative end", servers.Fault("/inject"), [](RecordingCallback& c) { c.range = {5, -2}; }},
        {"end before start", servers.Fault("/inject"), [](RecordingCallback& c) { c.range = {5, 4}; }},
        {"negative start", servers.Fault("/inject"), [](RecordingCallback& c) { c.range = {-1, 4}; }},
        {"cookie value", servers.Fault("/inject"), [](RecordingCallback& c) { c.cookie = {"a", "a\r\nX-Evil: 1"}; }},
        {"cookie name", servers.Fault("/inject"), [](RecordingCallback& c) { c.cookie = {"a\nb", "c"}; }},
        {"since", servers.Fault("/inject"), [](RecordingCallback& c) { c.ifModifiedSince = "x\r\nX-Evil: 1"; }},
        {"content type", servers.Fault("/inject"),
         [](RecordingCallback& c) {
             c.postBody = "x";
             c.postContentType = "text/plain\r\nX-Evil: 1";
         }},
    };
    for (bool synchronous : {false, true}) {
        for (const Case& c : cases) {
            RecordingCallback callback;
            callback.synchronous = synchronous;
            c.setup(callback);
            // Called directly and not through Fetch(), which would wait for the end of a request
            // that was started by mistake.
            EXPECT_FALSE(URL::DownloadURL(c.url.c_str(), &callback)) << c.name;
            EXPECT_TRUE(callback.Calls().empty()) << c.name;
        }
    }
    EXPECT_FALSE(URL::DownloadURL(servers.Fault("/inject").c_str(), nullptr));
    // The fault server's own count shows that no refused request reached it, which the silent
    // callbacks alone could not prove.
    RecordingCallback count;
    count.synchronous = true;
    ASSERT_TRUE(Fetch(count, servers.Fault("/count")));
    EXPECT_EQ(count.body.find("/inject"), std::string::npos) << count.body;
}

TEST(StreamingURLRequestCache, InstallIsOnceAndHarmless)
{
    URL::InstallURLCache();
    // The second call must leave the cache installed.
    URL::InstallURLCache();
    EXPECT_TRUE(URL::IsURLCacheInstalled());
}

using StreamingURLFaults = HttpServers;

TEST_F(StreamingURLFaults, EndCleanlyInAsyncMode)
{
    struct Case {
        const char* name;
        std::string url;
        void (*setup)(RecordingCallback&);
        Calls calls;
    };
    std::string tooMany = "/f.bin";
    // Each round wraps the address so far in one more redirect: first /redirect?to=/f.bin, then
    // /redirect?to=/redirect%3Fto%3D/f.bin. Eleven of them are more than the download follows, so
    // it ends with result 1 and no status call.
    for (int i = 0; i < 11; ++i) tooMany = "/redirect?to=" + PercentEncode(tooMany);
    // Once an answer has begun, its status and headers stay reported even if the body fails. A
    // body cut at 5000 of 100000 bytes is an error, not a short success. The length 5000000000
    // does not fit 32 bits and must come through whole. A redirect to a file address is not
    // followed.
    const std::vector<Case> cases = {
        {"stall", servers.Fault("/stall?after=100"), [](RecordingCallback& c) { c.timeout = 2000; },
         {"status=200", "success", "content-length=1000100", "data=*", "complete=1"}},
        {"cut", servers.Fault("/cut?total=100000&at=5000"), [](RecordingCallback&) {},
         {"status=200", "success", "content-length=100000", "data=*", "complete=1"}},
        {"huge length", servers.Fault("/huge-length"), [](RecordingCallback&) {},
         {"status=200", "success", "content-length=5000000000", "data=*", "complete=1"}},
        {"refused data", servers.Nginx("/f.bin"), [](RecordingCallback& c) { c.refuseData = true; },
         {"status=200", "success", "content-length=1048576", "last-modified", "data=*", "complete=5"}},
        {"cancel after a chunk", servers.Nginx("/slow/f.bin"), [](RecordingCallback& c) { c.cancelAfterChunks = 1; },
         {"status=200", "success", "content-length=1048576", "last-modified", "data=*", "complete=9"}},
        {"cancel beats refusal", servers.Nginx("/f.bin"),
         [](RecordingCallback& c) {
             // Both reasons to stop arise with the first chunk; cancelling, result 9, must win
             // over the refusal, result 5.
             c.cancelAfterChunks = 1;
             c.refuseData = true;
         },
         {"status=200", "success", "content-length=1048576", "last-modified", "data=*", "complete=9"}},
        {"redirect to http", servers.Fault("/redirect?to=" + PercentEncode(servers.Nginx("/f.bin"))),
         [](RecordingCallback&) {},
         {"status=200", "success", "content-length=1048576", "last-modified", "data=*", "complete=0"}},
        {"redirect to file", servers.Fault("/redirect?to=file:///etc/hostname"), [](RecordingCallback&) {},
         {"complete=1"}},
        {"too many redirects", servers.Fault(tooMany), [](RecordingCallback&) {}, {"complete=1"}},
        {"refused connection", "http://127.0.0.1:1/", [](RecordingCallback&) {}, {"complete=1"}},
    };
    for (const Case& c : cases) {
        RecordingCallback callback;
        c.setup(callback);
        // Even a refused connection counts as started here, because the failure is delivered
        // through OnComplete.
        ASSERT_TRUE(Fetch(callback, c.url)) << c.name;
        EXPECT_EQ(callback.Calls(), c.calls) << c.name;
        EXPECT_EQ(callback.completions, 1) << c.name;
        EXPECT_FALSE(callback.onRequester) << c.name;
        // The names are compared as std::string, since comparing two const char pointers would
        // compare addresses. After a refusal or a cancel no second chunk may be delivered.
        if (c.name == std::string("cancel after a chunk") || c.name == std::string("refused data")) {
            EXPECT_EQ(callback.chunks, 1u) << c.name;
        }
    }
}

TEST_F(StreamingURLFaults, SyncTransportFailuresAreLoadingErrors)
{
    for (const std::string& url : {servers.Fault("/cut?total=100000&at=5000"), servers.Fault("/huge-length"),
                                   servers.Fault("/redirect?to=file:///etc/hostname"),
                                   std::string("http://127.0.0.1:1/")}) {
        RecordingCallback callback;
        callback.synchronous = true;
        EXPECT_FALSE(Fetch(callback, url));
        // In synchronous mode a broken transfer reports nothing of the answer, not even a status
        // that had arrived, and ends with result 8 where asynchronous mode gives 1.
        EXPECT_EQ(callback.Calls(), Calls{"complete=8"}) << url;
    }
}

// Cancelled during a stall, a download ends long before its time-out.
TEST_F(StreamingURLFaults, CancelDuringAStallEndsSoon)
{
    RecordingCallback callback;
    // Ten minutes, so an early end can come only from the cancel.
    callback.timeout = 600000;
    ASSERT_TRUE(URL::DownloadURL(servers.Fault("/stall?after=100").c_str(), &callback));
    // Waits up to a minute for four calls, namely status, success, length and first data, which
    // shows that the transfer has reached the stall.
    for (int i = 0; i < 6000 && callback.Calls().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(callback.Calls().size(), 4u);
    // No more data arrives during the stall, so the flag has to be noticed without a chunk to
    // prompt the check.
    callback.cancel = true;
    // Generous for a loaded machine, and far below the time-out.
    ASSERT_TRUE(callback.Wait(60));
    EXPECT_EQ(callback.Calls().back(), "complete=9");
}

using StreamingURLConcurrency = HttpServers;

TEST_F(StreamingURLConcurrency, TwoHundredRequestsFromEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // Sized before the threads start, so no element moves while they fill their own slots.
    std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads * kPerThread);
    std::vector<bool> started(callbacks.size());
    std::vector<std::thread> threads;
    const std::string url = servers.Nginx("/f.bin");
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int n = t * kPerThread + i;
                callbacks[n] = std::make_unique<RecordingCallback>();
                // Every request has a range of its own, so bytes mixed up between transfers would
                // show. The last, n = 199, covers 796000 to 861535 and stays inside the file.
                callbacks[n]->range = {int64_t(n) * 4000, int64_t(n) * 4000 + 65535};
                started[n] = URL::DownloadURL(url.c_str(), callbacks[n].get());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t n = 0; n < callbacks.size(); ++n) {
        RecordingCallback& c = *callbacks[n];
        ASSERT_TRUE(started[n]);
        ASSERT_TRUE(c.Wait()) << n;
    }
    // A callback that ran late would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A second pass after the pause, because a repeated completion or a late call can come after
    // the first Wait() has returned.
    for (std::size_t n = 0; n < callbacks.size(); ++n) {
        RecordingCallback& c = *callbacks[n];
        EXPECT_EQ(c.completions, 1) << n;
        EXPECT_EQ(c.Calls().back(), "complete=0") << n;
        EXPECT_FALSE(c.onRequester) << n;
        EXPECT_FALSE(c.afterComplete) << n;
        EXPECT_EQ(c.body, FileBytes().substr(n * 4000, 65536)) << n;
    }
    std::set<std::string> connections;
    // Waits for all 200 log lines first; a partial log could hide connections.
    for (const auto& line : LogLines(servers, "/f.bin", callbacks.size())) connections.insert(line[5]);
    // Two hundred requests have to share at most eight connections, so connections must be reused.
    EXPECT_LE(connections.size(), 8u);
}

// What a child reports of each transfer when the process exits under it.
class ExitCallback : public URL::DownloadCallback {
public:
    ExitCallback(int fd, int index, bool cancelled) : fd_(fd), index_(index), cancelled_(cancelled) {}
    bool OnData(const void*, uint32_t) override
    {
        // Set on the transfer's thread and read by the main thread, hence atomic.
        receiving = true;
        return true;
    }
    // Holds the cancel back until data came, so that the transfer is really under way when it is
    // cancelled.
    bool IsCancelled() override { return cancelled_ && receiving; }
    void OnComplete(int32_t result) override
    {
        const std::string line = std::to_string(index_) + " " + std::to_string(result) + "\n";
        // One write per line on a descriptor opened for appending keeps lines of different threads
        // apart. A failed write aborts, which the parent sees as an abnormal end.
        if (::write(fd_, line.data(), line.size()) < 0) std::abort();
    }
    std::atomic<bool> receiving{false};

private:
    int fd_;
    int index_;
    bool cancelled_;
};

constexpr int kExitTransfers = 6;
// Plain pointers that are never freed, because transfers may still call these objects while the
// process is exiting.
ExitCallback* g_exitCallbacks[kExitTransfers];

// The child's half: stalled transfers, two of them cancelled only once
// data came (so the stall keeps them running), then exit.
[[noreturn]] void ExitWithTransfers(const char* base, const char* report)
{
    // There is no O_CREAT, so the parent must have created the report already.
    const int fd = ::open(report, O_WRONLY | O_APPEND | O_CLOEXEC);
    // Exit codes 3 and 4 tell the parent which step failed, and _Exit leaves at once without
    // running exit handlers.
    if (fd < 0) std::_Exit(3);
    for (int i = 0; i < kExitTransfers; ++i) {
        g_exitCallbacks[i] = new ExitCallback(fd, i, i < 2);
        const std::string url = std::string(base) + "/stall?after=" + std::to_string(100 + i);
        if (!URL::DownloadURL(url.c_str(), g_exitCallbacks[i])) std::_Exit(4);
    }
    // Every transfer must have received data before the exit, or it would not count as in flight.
    // Each is given up to 12000 * 10 ms, two minutes.
    for (int i = 0; i < kExitTransfers; ++i)
        for (int wait = 0; wait < 12000 && !g_exitCallbacks[i]->receiving; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // exit, unlike _Exit, runs the exit handlers and static destructors, and it is during these
    // that the open transfers have to be completed.
    std::exit(0);
}

TEST(StreamingURLShutdown, TransfersInFlightEachCompleteOnce)
{
    // The test starts its own program again with this variable set. The child takes this branch,
    // which does not return, and so starts no servers of its own.
    if (const char* child = std::getenv("STREAMING_URL_EXIT_CHILD")) {
        const std::string text(child);
        const std::size_t bar = text.find('|');
        ExitWithTransfers(text.substr(0, bar).c_str(), text.substr(bar + 1).c_str());
    }
    HttpHarness servers;
    std::string error;
    ASSERT_TRUE(servers.Start(error)) << error;
    const std::string report = servers.Root() + "/../report.txt";
    { std::ofstream create(report); }
    // Holds the server's base address and the report path, parted by a bar. The environment list
    // below keeps a pointer into this string, so it must live until the spawn.
    const std::string variable = "STREAMING_URL_EXIT_CHILD=" + servers.Fault("") + "|" + report;
    // Copies the pointers of the current environment, adds the variable and closes the list with
    // the null that posix_spawn expects.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // Limits the child to this one test, which then finds the variable.
    std::string filter = "--gtest_filter=StreamingURLShutdown.TransfersInFlightEachCompleteOnce";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps the child's test output from mixing with that of the parent.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so success is 0.
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, such as the abort after a failed report write.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A list for each transfer, so that a second completion is kept and not overwritten.
    std::map<int, std::vector<int>> results;
    std::istringstream lines(Corvalde::Test::ReadAll(report));
    int index = 0, result = 0;
    while (lines >> index >> result) results[index].push_back(result);
    ASSERT_EQ(results.size(), std::size_t(kExitTransfers));
    // Comparing whole lists checks the count as well as the code: exactly one 9 for the two
    // cancelled transfers and exactly one 1 for those that the exit cut off.
    for (const auto& [i, codes] : results) EXPECT_EQ(codes, std::vector<int>{i < 2 ? 9 : 1}) << i;
}

using StreamingURLTextFetcher = HttpServers;

TEST_F(StreamingURLTextFetcher, TextAndNoContent)
{
    struct Case {
        std::string url;
        int32_t status;
        const char* text;
    } cases[] = {
        {servers.Nginx("/text.txt"), 200, "a short text\n"},
        {servers.Fault("/nocontent"), 204, ""},
        {servers.Nginx("/e404"), 404, ""},
    };
    for (const Case& c : cases) {
        Corvalde::Gantry::TextFetcher fetcher;
        Corvalde::Thread::Event event;
        fetcher.url = c.url.c_str();
        fetcher.event = &event;
        EXPECT_EQ(fetcher.GetTimeout(), 60000u);
        // The return value already stands for the outcome, as in synchronous mode: 204 is a
        // success with empty text, 404 a failure.
        EXPECT_EQ(URL::DownloadURL(fetcher.url.c_str(), &fetcher), c.status == 200 || c.status == 204) << c.url;
        // A wait of zero shows that the event was already signalled when DownloadURL returned, for
        // the failed request too.
        EXPECT_NE(event.WaitTimeout(0), nullptr) << c.url;
        EXPECT_EQ(fetcher.status, c.status);
        // For the 404 the text stays empty, so an error page never passes for content.
        EXPECT_EQ(fetcher.text, c.text);
    }
}

}  // namespace
}  // namespace StreamingTest
