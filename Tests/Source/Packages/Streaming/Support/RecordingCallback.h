// A download callback that records every response-side call, for the
// tests of the call sequence, and that the tests steer through its fields.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "URL/DownloadURL.h"

namespace StreamingTest {

class RecordingCallback : public Corvalde::URL::DownloadCallback {
public:
    // Request settings; null texts are left out of the request.
    bool synchronous = false;
    bool wantsBody = true;
    uint32_t timeout = 30000;
    Corvalde::URL::ByteRange range{-1, -1};
    const char* ifModifiedSince = nullptr;
    const char* postBody = nullptr;
    const char* postContentType = nullptr;
    Corvalde::URL::CookiePair cookie{nullptr, nullptr};
    // Behaviour: refuse the data, or be cancelled once this many chunks
    // have arrived (0: never) or once cancel is set.
    bool refuseData = false;
    uint32_t cancelAfterChunks = 0;
    std::atomic<bool> cancel{false};

    // The thread that calls DownloadURL.
    pthread_t requester = pthread_self();

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsBody() override { return wantsBody; }
    uint32_t GetTimeout() override { return timeout; }
    Corvalde::URL::ByteRange GetByteRange() override { return range; }
    bool IsSynchronous() override { return synchronous; }
    const char* GetPostBody() override { return postBody; }
    const char* GetPostContentType() override { return postContentType; }
    Corvalde::URL::CookiePair GetCookie() override { return cookie; }

    void OnStatusCode(int32_t code) override { Add("status=" + std::to_string(code)); }
    void OnSuccessStatus() override { Add("success"); }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override
    {
        Add("content-range=" + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total));
    }
    void OnLastModified(const char* value) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastModified = value;
        AddLocked("last-modified");
    }
    void OnContentLength(int64_t length) override { Add("content-length=" + std::to_string(length)); }
    bool IsCancelled() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Touch();
        return cancel || (cancelAfterChunks != 0 && chunks >= cancelAfterChunks);
    }
    bool OnData(const void* bytes, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++chunks;
        body.append(static_cast<const char*>(bytes), length);
        // Chunks are one entry however many arrive; the sync mode's single
        // call shows its length.
        if (synchronous || calls.empty() || calls.back().compare(0, 5, "data=") != 0)
            AddLocked(synchronous ? "data=" + std::to_string(length) : "data=*");
        return !refuseData;
    }
    void OnComplete(int32_t result) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        AddLocked("complete=" + std::to_string(result));
        ++completions;
        done_.notify_all();
    }

    // Waits for OnComplete; false when it has not come in time.
    bool Wait(int seconds = 120)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return completions > 0; });
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls;
    }

    std::vector<std::string> calls;
    std::string body;
    std::string lastModified;
    uint32_t chunks = 0;
    int completions = 0;
    bool onRequester = false;     // a response-side call ran on the requesting thread
    bool afterComplete = false;   // a call came after OnComplete

private:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        AddLocked(call);
    }
    void AddLocked(const std::string& call)
    {
        Touch();
        calls.push_back(call);
    }
    void Touch()
    {
        if (completions > 0) afterComplete = true;
        if (pthread_equal(pthread_self(), requester)) onRequester = true;
    }

    std::mutex mutex_;
    std::condition_variable done_;
};

}  // namespace StreamingTest
