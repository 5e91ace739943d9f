// Downloading a manifest: one synchronous callback, up to five attempts.
//
// 1. An attempt succeeds when its completion code is 0; after a failed one
//    the body is cleared and the next begins at once.
// 2. A body beyond 16 MiB is refused, which ends the attempt with code 5:
//    no manifest is that large, and a server must not fill the memory.
#include "Streaming/HttpCallback.h"
#include "Streaming/Manifests.h"

namespace System_Streaming {

HttpCallback::HttpCallback()
{
    body.reserve(1024);
}

HttpCallback::~HttpCallback()
{
    event.Destroy();
}

bool HttpCallback::OnData(const void* bytes, uint32_t length)
{
    if (length < 1) return true;
    if (received + length > kMaxBody) return false;
    body.append(static_cast<const char*>(bytes), length);
    received += length;
    return true;
}

void HttpCallback::OnComplete(int32_t result)
{
    code = result;
    completed = true;
    event.Signal();
}

}  // namespace System_Streaming

namespace Corvalde::Streaming::Manifests {

namespace {
constexpr int kAttempts = 5;
constexpr uint32_t kTimeout = 3000;
}  // namespace

bool DownloadManifest(const std::string& url, std::string& body, int32_t& code)
{
    System_Streaming::HttpCallback callback;
    callback.SetTimeout(kTimeout);
    code = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        callback.completed = false;
        (void)URL::DownloadURL(url.c_str(), &callback);
        if (callback.completed) {
            callback.event.Wait();
            code = callback.code;
            if (code == URL::kUrlDone) {
                body.swap(callback.body);
                return true;
            }
        }
        callback.body.clear();
        callback.received = 0;
    }
    body.clear();
    return false;
}

}  // namespace Corvalde::Streaming::Manifests
