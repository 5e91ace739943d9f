// streamtool url [options] URL: one request, every callback traced as a
// key=value line.
//
//   --sync --head --post TEXT --content-type T --range A-B (or A-)
//   --cookie N=V --if-modified-since TEXT --timeout MS --cancel-after N
//   --refuse-data --out FILE --text-fetcher --parallel N --threads K
//
// Ends with on-caller=0|1 (whether a response-side callback ran on the
// calling thread; left out when nothing ran) and started=0|1. Exit 0 when
// the result is 0, 1 otherwise, 2 on a usage error.
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvalde/Sys/Hash.h"
#include "ToolFrame.h"
#include "URL/DownloadURL.h"
#include "URL/TextFetcher.h"

namespace Toolframe {
namespace {

namespace URL = Corvalde::URL;
namespace MD5 = Corvalde::Hash::MD5;

constexpr const char* kUsage =
    "url [--sync] [--head] [--post TEXT] [--content-type T] [--range A-B] [--cookie N=V] "
    "[--if-modified-since TEXT] [--timeout MS] [--cancel-after N] [--refuse-data] [--out FILE] "
    "[--text-fetcher] [--parallel N --threads K] URL";

// One run's options. Callbacks keep a reference to this and hand out pointers into its strings, so
// it must outlive them and stay unchanged while a request runs. The has flags tell an empty value
// from an absent one: --post "" yields a pointer to an empty body, no --post yields nullptr.
struct Settings {
    bool synchronous = false;
    bool head = false;
    std::string post, contentType, since, cookieName, cookieValue;
    bool hasPost = false, hasContentType = false, hasSince = false, hasCookie = false;
    // Stays {-1, -1} when --range is absent; an open range such as "5-" becomes {5, -1}.
    URL::ByteRange range{-1, -1};
    uint32_t timeout = 60000;
    uint64_t cancelAfter = 0;
    bool refuseData = false;
};

// Answers the request from the settings; records where and whether
// response-side calls ran and waits for OnComplete.
class ToolCallback : public URL::DownloadCallback {
public:
    explicit ToolCallback(const Settings& settings) : settings_(settings) {}

    const char* GetIfModifiedSince() override { return settings_.hasSince ? settings_.since.c_str() : nullptr; }
    bool WantsBody() override { return !settings_.head; }
    uint32_t GetTimeout() override { return settings_.timeout; }
    URL::ByteRange GetByteRange() override { return settings_.range; }
    bool IsSynchronous() override { return settings_.synchronous; }
    const char* GetPostBody() override { return settings_.hasPost ? settings_.post.c_str() : nullptr; }
    const char* GetPostContentType() override
    {
        return settings_.hasContentType ? settings_.contentType.c_str() : nullptr;
    }
    URL::CookiePair GetCookie() override
    {
        if (!settings_.hasCookie) return {nullptr, nullptr};
        return {settings_.cookieName.c_str(), settings_.cookieValue.c_str()};
    }
    // Counts as a response-side call, unlike the getters above, which don't touch the flags. The
    // limit is in OnData calls, not bytes: with --cancel-after 2, polls return false until the
    // second chunk has been counted, then true. Zero turns the limit off.
    bool IsCancelled() override
    {
        Touch();
        return settings_.cancelAfter != 0 && chunks_ >= settings_.cancelAfter;
    }

    void OnComplete(int32_t result) override
    {
        Touch();
        Completed(result);
    }

    // Blocks until Completed has run. The predicate covers a request that finished before the wait
    // began, whose notification would otherwise be missed. Returns true when the result was
    // kUrlDone.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return completed_; });
        return result_ == URL::kUrlDone;
    }

    bool ranAny = false;
    bool onCaller = false;

protected:
    // Compares the running thread with the one that constructed the callback. The flags are
    // written without the lock; the mutex shared by Completed and Wait is what makes OnComplete's
    // writes visible to the waiting thread.
    void Touch()
    {
        ranAny = true;
        if (pthread_equal(pthread_self(), caller_)) onCaller = true;
    }
    // Has to be the last step of an OnComplete override: once the lock is released, the waiter may
    // read the results and destroy the callback.
    void Completed(int32_t result)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
        completed_ = true;
        // Notifying under the lock keeps the waiter inside Wait until notify_all has returned, so
        // done_ can't be destroyed during the call.
        done_.notify_all();
    }

    const Settings& settings_;
    // Number of OnData calls so far; the subclasses increment it and IsCancelled reads it.
    uint64_t chunks_ = 0;

private:
    // Taken at construction, so a callback must be built on the same thread that calls
    // DownloadURL, or onCaller would compare against the wrong thread.
    pthread_t caller_ = pthread_self();
    std::mutex mutex_;
    std::condition_variable done_;
    bool completed_ = false;
    int32_t result_ = URL::kUrlFailure;
};

// Prints a line for each response event and copies the body to a file if one is given. The file is
// borrowed: Url opens it and closes it after the request.
class TracingCallback : public ToolCallback {
public:
    TracingCallback(const Settings& settings, std::FILE* out) : ToolCallback(settings), out_(out) {}

    void OnStatusCode(int32_t code) override
    {
        Touch();
        std::printf("status=%d\n", code);
    }
    void OnSuccessStatus() override
    {
        Touch();
        std::printf("success\n");
    }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override
    {
        Touch();
        std::printf("content-range=%lld-%lld/%lld\n", static_cast<long long>(first), static_cast<long long>(last),
                    static_cast<long long>(total));
    }
    void OnLastModified(const char* value) override
    {
        Touch();
        std::printf("last-modified=%s\n", value);
    }
    void OnContentLength(int64_t length) override
    {
        Touch();
        std::printf("content-length=%lld\n", static_cast<long long>(length));
    }
    bool OnData(const void* bytes, uint32_t length) override
    {
        Touch();
        ++chunks_;
        std::printf("data=%u\n", length);
        // A short write is remembered rather than stopping the transfer; Url reports it at the
        // end. Without a file the chunk is just traced.
        if (out_ != nullptr && length > 0 && std::fwrite(bytes, 1, length, out_) != length) writeFailed = true;
        // With --refuse-data the chunk has already been counted, traced and written by the time
        // false is returned.
        return !settings_.refuseData;
    }
    void OnComplete(int32_t result) override
    {
        Touch();
        std::printf("complete=%d\n", result);
        // Flushes before Completed wakes the waiter, so the trace is out before the closing lines
        // are printed.
        std::fflush(stdout);
        Completed(result);
    }

    bool writeFailed = false;

private:
    std::FILE* out_;
};

// A body's MD5 for the parallel mode.
class DigestCallback : public ToolCallback {
public:
    using ToolCallback::ToolCallback;
    bool OnData(const void* bytes, uint32_t length) override
    {
        Touch();
        ++chunks_;
        MD5::Update(context_, bytes, length);
        return true;
    }
    void OnComplete(int32_t result) override
    {
        Touch();
        // The digest must be finished before Completed, because Parallel compares it as soon as
        // Wait returns.
        MD5::Final(context_, digest);
        Completed(result);
    }
    uint8_t digest[MD5::kDigestSize] = {};

private:
    MD5::Context context_;
};

// Splits at the first dash and leaves range untouched on failure. "0-99" gives {0, 99} and "100-"
// gives {100, -1}; "-5" and text without a dash are rejected.
bool ParseRange(const std::string& text, URL::ByteRange& range)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    int64_t first = 0, last = -1;
    if (!ParseInt(text.substr(0, dash), first)) return false;
    if (dash + 1 < text.size() && !ParseInt(text.substr(dash + 1), last)) return false;
    range = {first, last};
    return true;
}

// Uses none of the other options. Status and text are read as soon as DownloadURL returns, and the
// exit code follows its return value, not the HTTP status.
int TextFetch(const std::string& url)
{
    Corvalde::Gantry::TextFetcher fetcher;
    fetcher.url = url.c_str();
    const bool started = URL::DownloadURL(fetcher.url.c_str(), &fetcher);
    std::printf("status=%d\ntext=%s\nstarted=%d\n", fetcher.status, fetcher.text.c_str(), started ? 1 : 0);
    return started ? kOk : kFailed;
}

// Sends count requests from several threads and compares each body's MD5 with that of a reference
// fetch. If the reference fails there is nothing to compare with, so no worker is started.
int Parallel(const std::string& url, const Settings& settings, uint64_t count, uint64_t threads)
{
    // The reference body, fetched once before the others on the URL
    // thread, so that it shares their connections too.
    Settings each = settings;
    // Overrides --sync, since completion is collected through Wait.
    each.synchronous = false;
    DigestCallback reference(each);
    if (!URL::DownloadURL(url.c_str(), &reference) || !reference.Wait()) {
        std::printf("ok=0 mismatched=0 on-caller=0\nstarted=0\n");
        return kFailed;
    }
    std::vector<std::unique_ptr<DigestCallback>> callbacks(count);
    // char rather than bool: vector<bool> packs its elements into shared words, so workers writing
    // neighbouring entries would race.
    std::vector<char> started(count, 0);
    std::vector<std::thread> workers;
    for (uint64_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Each worker strides through its own indices, so no slot is shared. With count 5 and
            // threads 2, worker 0 takes 0, 2, 4 and worker 1 takes 1, 3. Workers numbered count or
            // above do nothing.
            for (uint64_t i = t; i < count; i += threads) {
                // Built on the worker itself, so that caller_ is the thread making the DownloadURL
                // call.
                callbacks[i] = std::make_unique<DigestCallback>(each);
                started[i] = URL::DownloadURL(url.c_str(), callbacks[i].get()) ? 1 : 0;
            }
        });
    }
    // Joining first makes both vectors complete before they are read; requests may still be
    // running, which the Wait calls below handle.
    for (std::thread& worker : workers) worker.join();
    uint64_t ok = 0, mismatched = 0, begun = 0;
    bool onCaller = false;
    for (uint64_t i = 0; i < count; ++i) {
        if (!started[i]) continue;
        ++begun;
        const bool done = callbacks[i]->Wait();
        onCaller = onCaller || callbacks[i]->onCaller;
        // A request that started but failed counts as neither ok nor mismatched, so the two can
        // add up to less than count.
        if (!done) continue;
        if (std::memcmp(callbacks[i]->digest, reference.digest, MD5::kDigestSize) == 0)
            ++ok;
        else
            ++mismatched;
    }
    std::printf("ok=%llu mismatched=%llu on-caller=%d\nstarted=%d\n", static_cast<unsigned long long>(ok),
                static_cast<unsigned long long>(mismatched), onCaller ? 1 : 0, begun == count ? 1 : 0);
    return ok == count ? kOk : kFailed;
}

// Checks every option before any request is made, then picks one mode: --text-fetcher wins over
// --parallel, and without either a single traced request runs.
int Url(const Arguments& args)
{
    const Options options(args, 0,
                          {"--post", "--content-type", "--range", "--cookie", "--if-modified-since", "--timeout",
                           "--cancel-after", "--out", "--parallel", "--threads"},
                          {"--sync", "--head", "--refuse-data", "--text-fetcher"});
    if (!options.ok()) return Usage("%s: %s", kUsage, options.error().c_str());
    if (options.positional().size() != 1) return Usage("%s", kUsage);
    const std::string url = options.positional()[0];

    Settings settings;
    settings.synchronous = options.Has("--sync");
    settings.head = options.Has("--head");
    settings.refuseData = options.Has("--refuse-data");
    settings.hasPost = options.Has("--post");
    settings.post = options.Get("--post");
    settings.hasContentType = options.Has("--content-type");
    settings.contentType = options.Get("--content-type");
    settings.hasSince = options.Has("--if-modified-since");
    settings.since = options.Get("--if-modified-since");
    if (options.Has("--cookie")) {
        const std::string cookie = options.Get("--cookie");
        // The first equals sign splits, so "a=b=c" gives name "a" and value "b=c".
        const std::size_t equals = cookie.find('=');
        if (equals == std::string::npos) return Usage("--cookie NAME=VALUE");
        settings.hasCookie = true;
        settings.cookieName = cookie.substr(0, equals);
        settings.cookieValue = cookie.substr(equals + 1);
    }
    if (options.Has("--range") && !ParseRange(options.Get("--range"), settings.range))
        return Usage("--range FIRST-LAST or FIRST-");
    uint64_t timeout = 0, parallel = 0, threads = 0;
    // The limit is tested before the narrowing cast, which would turn 4294967296 into 0.
    if (!options.GetUnsigned("--timeout", timeout, 60000) || timeout > UINT32_MAX) return Usage("--timeout MS");
    settings.timeout = uint32_t(timeout);
    if (!options.GetUnsigned("--cancel-after", settings.cancelAfter, 0)) return Usage("--cancel-after N");
    if (!options.GetUnsigned("--parallel", parallel, 0) || parallel > 100000 ||
        !options.GetUnsigned("--threads", threads, 1) || threads == 0 || threads > 256)
        return Usage("--parallel N (at most 100000) --threads K (1 to 256)");

    if (options.Has("--text-fetcher")) return TextFetch(url);
    if (parallel > 0) return Parallel(url, settings, parallel, threads);

    std::FILE* out = nullptr;
    if (options.Has("--out")) {
        // Opened after the option checks, because "wb" truncates an existing file and a usage
        // error should leave it alone.
        out = std::fopen(options.Get("--out").c_str(), "wb");
        if (out == nullptr) return BadInput("cannot write %s", options.Get("--out").c_str());
    }
    TracingCallback callback(settings, out);
    const bool started = URL::DownloadURL(url.c_str(), &callback);
    // Synchronous: everything has run. Asynchronous: wait for OnComplete.
    bool done = started && settings.synchronous;
    if (started && !settings.synchronous) done = callback.Wait();
    std::fflush(stdout);
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (out != nullptr && std::fclose(out) != 0) callback.writeFailed = true;
    if (callback.ranAny || started) std::printf("on-caller=%d\n", callback.onCaller ? 1 : 0);
    std::printf("started=%d\n", started ? 1 : 0);
    // A write failure takes precedence over the request's own result. It can be set only when
    // --out was given, so the name is there to print.
    if (callback.writeFailed) return BadInput("cannot write %s", options.Get("--out").c_str());
    return done ? kOk : kFailed;
}

TOOL_GROUP("url", "one HTTP request through DownloadURL, every callback traced", Url);

}  // namespace
}  // namespace Toolframe
