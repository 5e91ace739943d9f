// HTTP requests through a callback object: the caller answers the request
// settings and receives the status, two response headers, the body in
// chunks and exactly one result code.
//
// 1. Synchronous requests run on the calling thread inside DownloadURL and
//    call nothing on the callback before the transfer has ended.
// 2. Asynchronous requests run on one process-wide thread ("Corvalde URL"),
//    which shares and keeps connections alive; every response-side
//    operation of every asynchronous download runs there, one at a time,
//    never on the caller.
// 3. Only http and https are loaded, also when following redirects (at
//    most 10). Another scheme is answered as a response that is not HTTP.
// 4. Nothing is cached: this client has no cache.
#pragma once

#include <cstdint>

namespace Corvalde::URL {

// Result codes passed to OnComplete. 2 and 7 are never produced.
inline constexpr int32_t kUrlDone = 0;
inline constexpr int32_t kUrlFailure = 1;
inline constexpr int32_t kUrlNotFound = 3;
inline constexpr int32_t kUrlNotModified = 4;
inline constexpr int32_t kUrlDataRefused = 5;
inline constexpr int32_t kUrlForbidden = 6;
inline constexpr int32_t kUrlLoadingError = 8;
inline constexpr int32_t kUrlCancelled = 9;
inline constexpr int32_t kUrlBadRequest = 10;

// Inclusive byte offsets. {-1, -1} requests the whole body; {first, -1}
// requests everything from first on.
struct ByteRange {
    int64_t first;
    int64_t last;
};

// A "Cookie" header is sent only when both texts are non-null.
struct CookiePair {
    const char* name;
    const char* value;
};

// Texts are NUL-terminated UTF-8; null means no text. The request-side
// operations are asked inside DownloadURL before it returns, so what they
// return only has to live that long. The object must outlive the download:
// until OnComplete has run, or until DownloadURL has returned false. After
// OnComplete nothing touches it again, so it may be destroyed there.
class DownloadCallback {
public:
    virtual ~DownloadCallback() {}
    // Non-null: header "If-Modified-Since" with the text.
    virtual const char* GetIfModifiedSince() { return nullptr; }
    // False, when there is no POST body, makes the request a HEAD.
    virtual bool WantsBody() { return true; }
    virtual void OnLastModified(const char* value) { (void)value; }
    virtual void OnContentLength(int64_t length) { (void)length; }
    // Status 200-299, before the header operations.
    virtual void OnSuccessStatus() {}
    // The status of every response; -1 when the response is not HTTP.
    virtual void OnStatusCode(int32_t code) { (void)code; }
    // An idle time-out in milliseconds; 0 means 60,000.
    virtual uint32_t GetTimeout() { return 60000; }
    virtual ByteRange GetByteRange() { return {-1, -1}; }
    // Asked after each chunk of an asynchronous download, and about once a
    // second while one receives nothing.
    virtual bool IsCancelled() { return false; }
    virtual bool IsSynchronous() { return false; }
    // Non-null: a POST of the text followed by CR LF.
    virtual const char* GetPostBody() { return nullptr; }
    // The "Content-type" of a POST; null means "text/html".
    virtual const char* GetPostContentType() { return nullptr; }
    virtual CookiePair GetCookie() { return {nullptr, nullptr}; }
    // A chunk of the body; false refuses it and ends the download.
    virtual bool OnData(const void* bytes, uint32_t length) = 0;
    // The final result code, exactly once.
    virtual void OnComplete(int32_t result) = 0;
    // A 206 answer with a Content-Range header, after OnSuccessStatus and
    // before the header operations; total is -1 for "*".
    virtual void OnContentRange(int64_t first, int64_t last, int64_t total)
    {
        (void)first;
        (void)last;
        (void)total;
    }
};

// Starts (asynchronous) or performs (synchronous) the request for url.
// False when no URL or request can be made from the text (a bad range, a
// request header text holding CR or LF), or after the URL module has shut
// down; then no response-side operation is called. In synchronous mode
// also false after OnComplete with any code but 0.
bool DownloadURL(const char* url, DownloadCallback* callback);

// Once per process; there is no cache to replace, so the flag is all.
void InstallURLCache();
// Whether InstallURLCache has run.
bool IsURLCacheInstalled();

}  // namespace Corvalde::URL
