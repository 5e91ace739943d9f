// dltool http get URL [--out FILE]
//
// One GET through the downloader's HTTP client. Prints
// "kind=K status=S length=N" and the process's peak resident size; exit 0
// for a complete 2xx answer, 1 for anything else the client reported, 2
// for a URL it cannot use, 64 on a usage error.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "DlToolOptions.h"
#include "Glue/HttpGet.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;

constexpr int kUsageError = 64;
constexpr const char* kHttpUsage = "http get URL [--out FILE]";

// Carries the result from the client's callback to the waiting command. kind is atomic because the
// wait loop polls it without the lock; 0 there means that no final answer has come yet.
struct Answer {
    std::mutex lock;
    std::atomic<uint32_t> kind{0};
    uint32_t status = 0;
    std::string body;
};
Answer g_answer;

void Finished(uint32_t kind, uint32_t status, uint32_t, const uint8_t* data, uint32_t length)
{
    // A connect report is only progress. Storing it would end the wait in HttpGetCommand before
    // there is an answer.
    if (kind == DL::kHttpConnected) return;
    std::lock_guard lock(g_answer.lock);
    g_answer.status = status;
    if (data != nullptr) g_answer.body.assign(reinterpret_cast<const char*>(data), length);
    // Stored last, so that status and body are already in place when the polling loop sees a kind
    // other than 0.
    g_answer.kind = kind;
}

int HttpGetCommand(const Options& options)
{
    // Http parses from index 0, so the word "get" is itself the first positional and the URL the
    // second.
    if (options.positional().size() != 2) {
        Usage("%s", kHttpUsage);
        return kUsageError;
    }
    const std::string& url = options.positional()[1];
    char host[DL::kHttpHostSize], path[DL::kHttpPathSize];
    uint16_t port;
    // The split serves only as a check of the URL: host, path and port are not used afterwards,
    // and HttpGet gets the whole URL again.
    if (!DL::HttpSplitURL(url.c_str(), port, host, sizeof host, path, sizeof path))
        return BadInput("%s: not an http URL", url.c_str());

    DL::NetConnInit();
    if (DL::HttpGet(url.c_str(), 0, Finished) == 0) {
        std::printf("kind=0 status=0 length=0\n");
        return kFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // If five minutes pass without an answer, kind is still 0; the line below then prints kind=0
    // and the command returns kFailed.
    while (g_answer.kind.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Corvalde::Net::Conn::Shutdown();

    std::lock_guard lock(g_answer.lock);
    std::printf("kind=%u status=%u length=%zu\n", g_answer.kind.load(), g_answer.status, g_answer.body.size());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb=%ld\n", usage.ru_maxrss);
    // Both parts are needed: a request that finished with status 404 counts as failed, and its
    // body is not written to --out.
    const bool ok = g_answer.kind.load() == DL::kHttpFinished && g_answer.status >= 200 && g_answer.status < 300;
    if (ok && options.Has("--out") &&
        !WriteFileWhole(options.Get("--out"), reinterpret_cast<const uint8_t*>(g_answer.body.data()),
                        g_answer.body.size())) {
        std::fprintf(stderr, "%s: cannot write %s\n", ToolName(), options.Get("--out").c_str());
        return kFailed;
    }
    return ok ? kOk : kFailed;
}

int Http(const Arguments& args)
{
    if (args.empty() || args[0] != "get") {
        Usage("%s", kHttpUsage);
        return kUsageError;
    }
    Options options(args, 0, {"--out"});
    if (!options.ok()) {
        Usage("%s", kHttpUsage);
        return kUsageError;
    }
    return HttpGetCommand(options);
}

TOOL_GROUP("http", "one GET through the downloader's HTTP client", Http);

}  // namespace
}  // namespace Toolframe
