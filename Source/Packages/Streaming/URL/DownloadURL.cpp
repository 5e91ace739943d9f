// Request building and the synchronous mode.
//
// 1. The URL text is escaped and parsed first; when that fails nothing of
//    the callback is asked or called.
// 2. Then every request-side operation is asked, in the order the request
//    is built: time-out, method and body, conditional date, range, cookie,
//    mode. Texts that go into a header must hold no CR or LF: a caller's
//    text never adds a header of its own.
// 3. The time-out is an idle one: the connect time-out plus a low-speed
//    limit of 1 byte per second over the same time. There is no total
//    time-out, so a slow download lives as long as it moves.
// 4. Synchronous mode calls nothing on the callback before the transfer
//    has ended. It records the final response and stops at once when it is
//    not 2xx; every failure of the transfer itself is a loading error (8).
#include "URL/DownloadURL.h"

#include <atomic>
#include <climits>
#include <cstdio>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/String.h"
#include "URL/UrlEscape.h"
#include "URL/UrlRequest.h"
#include "URL/UrlResponse.h"

namespace Corvalde::URL {
namespace {

constexpr uint32_t kDefaultTimeout = 60000;
constexpr int kMaxRedirects = 10;

bool HoldsLineBreak(const char* text)
{
    for (; *text != 0; ++text)
        if (*text == '\r' || *text == '\n') return true;
    return false;
}

// The Range header's value, or false for a range that cannot be sent.
bool RangeValue(const ByteRange& range, STL::String& out)
{
    char text[64];
    if (range.first >= 0 && range.last == -1) {
        std::snprintf(text, sizeof text, "bytes=%lld-", static_cast<long long>(range.first));
    } else if (range.first >= 0 && range.last >= range.first) {
        std::snprintf(text, sizeof text, "bytes=%lld-%lld", static_cast<long long>(range.first),
                      static_cast<long long>(range.last));
    } else {
        return false;
    }
    out = text;
    return true;
}

STL::String Header(const char* name, const char* value)
{
    STL::String line(name);
    line += ": ";
    line += value;
    return line;
}

// The synchronous transfer's state, filled by libcurl's callbacks.
struct SyncTransfer {
    ResponseReader reader{true};
    bool refused = false;  // the final response is not 2xx: stopped at once
    STL::String body;
};

size_t SyncHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<SyncTransfer*>(user);
    const size_t length = size * count;
    switch (transfer->reader.AddLine(data, length)) {
    case ResponseReader::Step::kMalformed: return 0;
    case ResponseReader::Step::kFinal: {
        const int32_t status = transfer->reader.response().status;
        if (status < 200 || status > 299) {
            transfer->refused = true;
            return 0;
        }
        break;
    }
    default: break;
    }
    return length;
}

size_t SyncWrite(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<SyncTransfer*>(user);
    const size_t length = size * count;
    // OnData takes the whole body with a 32-bit length.
    if (transfer->body.size() + length > UINT32_MAX) return 0;
    transfer->body.append(data, length);
    return length;
}

bool RunSynchronous(const Request& request, DownloadCallback* callback)
{
    if (!request.isHttp) {
        URLResponse notHttp;
        notHttp.isHttp = false;
        return HandleURLResponse(notHttp, callback);
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        callback->OnComplete(kUrlLoadingError);
        return false;
    }
    SyncTransfer transfer;
    curl_slist* headers = ConfigureHandle(easy, request);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, SyncHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, SyncWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);

    if (transfer.refused) return HandleURLResponse(transfer.reader.response(), callback);
    if (result != CURLE_OK || !transfer.reader.HasFinal()) {
        callback->OnComplete(kUrlLoadingError);
        return false;
    }
    if (!HandleURLResponse(transfer.reader.response(), callback)) return false;
    const bool accepted = callback->OnData(transfer.body.data(), static_cast<uint32_t>(transfer.body.size()));
    callback->OnComplete(accepted ? kUrlDone : kUrlDataRefused);
    return accepted;
}

std::atomic<bool> g_cacheInstalled{false};

}  // namespace

bool BuildRequest(const char* text, DownloadCallback* callback, Request& request)
{
    if (!MakeURL(text, request.url, request.isHttp)) return false;

    request.timeout = callback->GetTimeout();
    if (request.timeout == 0) request.timeout = kDefaultTimeout;

    const char* postBody = callback->GetPostBody();
    if (postBody != nullptr) {
        const char* type = callback->GetPostContentType();
        if (type == nullptr) type = "text/html";
        if (HoldsLineBreak(type)) return false;
        request.post = true;
        request.body = postBody;
        request.body += "\r\n";
        request.headers.push_back(Header("Content-type", type));
        // No 100-continue round trip: the body is small and sent at once.
        request.headers.push_back("Expect:");
    } else {
        request.head = !callback->WantsBody();
    }

    const char* since = callback->GetIfModifiedSince();
    if (since != nullptr) {
        if (HoldsLineBreak(since)) return false;
        request.headers.push_back(Header("If-Modified-Since", since));
    }

    const ByteRange range = callback->GetByteRange();
    if (range.first != -1 || range.last != -1) {
        STL::String value;
        if (!RangeValue(range, value)) return false;
        request.headers.push_back(Header("Range", value.c_str()));
    }

    const CookiePair cookie = callback->GetCookie();
    if (cookie.name != nullptr && cookie.value != nullptr) {
        if (HoldsLineBreak(cookie.name) || HoldsLineBreak(cookie.value)) return false;
        STL::String value(cookie.name);
        value += '=';
        value += cookie.value;
        request.headers.push_back(Header("Cookie", value.c_str()));
    }

    request.synchronous = callback->IsSynchronous();
    return true;
}

curl_slist* ConfigureHandle(CURL* easy, const Request& request)
{
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Threads other than the main one may run transfers: no signals.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>((uint64_t(request.timeout) + 999) / 1000));
    if (request.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (request.post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    curl_slist* headers = nullptr;
    for (const STL::String& line : request.headers) {
        curl_slist* longer = curl_slist_append(headers, line.c_str());
        if (longer == nullptr) Debug::Halt("Out of memory\n");
        headers = longer;
    }
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return headers;
}

bool DownloadURL(const char* url, DownloadCallback* callback)
{
    Process::AutoreleasePool pool;
    if (callback == nullptr || IsURLModuleShutDown()) return false;
    Request request;
    if (!BuildRequest(url, callback, request)) return false;
    if (request.synchronous) return RunSynchronous(request, callback);
    return StartAsync(request, callback);
}

void InstallURLCache()
{
    g_cacheInstalled.exchange(true);
}

bool IsURLCacheInstalled()
{
    return g_cacheInstalled.load();
}

}  // namespace Corvalde::URL
