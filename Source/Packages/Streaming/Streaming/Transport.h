// The range transport: one byte range of a streamed file, fetched by the
// URL's scheme from a local file or an HTTP server.
//
// A server may keep a file in digest chunks (each chunk followed by its MD5
// in 32 hexadecimal characters) and may split that stored form into numbered
// part files. A fetch turns a file range into the stored ranges of the parts
// it touches, checks every chunk's digest and hands back only the file's
// bytes. Every HTTP failure is pushed on the error chain with module 21 as
// "URL - reason".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "URL/DownloadURL.h"

namespace Corvalde::File {
struct StackLayer;
}

namespace Corvalde::Streaming {
namespace Manifests {
class TransportItem;
}

namespace Transport {

// The settings of every range download: a 10,000-ms idle time-out, no
// cookie, asynchronous (delivered on the URL thread).
struct HttpSettings {
    uint32_t timeout = 10000;
    std::string cookieName;
    std::string cookieValue;
    bool synchronous = false;
};
const HttpSettings& GetHttpSettings();
// Tests and tools only: a shorter time-out.
void SetRangeTimeoutForTesting(uint32_t milliseconds);

// Receives one stored range into a buffer of known size. The answer is
// taken only when it is the range asked for: a 206 whose Content-Range names
// exactly [first, last], or a 200 for a range from 0 whose body is the whole
// resource.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    TransportHttpCallback(uint64_t expected, std::vector<uint8_t>& buffer);
    ~TransportHttpCallback() override;

    bool WantsBody() override { return true; }
    uint32_t GetTimeout() override { return timeout_; }
    URL::ByteRange GetByteRange() override { return {int64_t(first_), int64_t(last_)}; }
    bool IsCancelled() override;
    bool IsSynchronous() override;
    URL::CookiePair GetCookie() override;
    bool OnData(const void* bytes, uint32_t length) override;
    void OnComplete(int32_t result) override;
    void OnStatusCode(int32_t code) override { status_ = code; }
    void OnContentLength(int64_t length) override { contentLength_ = length; }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override;

    virtual void SetRange(uint64_t first, uint64_t last);
    virtual void SetCookie(const std::string& name, const std::string& value);
    virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

    // Starts a new attempt: buffer cleared, counts and flags reset.
    void Reset(uint64_t expected);
    // An outside stop: the request was cancelled or the layer stops.
    void SetExternalStop(const std::atomic<bool>* stop) { external_ = stop; }
    void Stop() { stop_.store(true); }
    // Waits for OnComplete; false when the time ran out.
    bool WaitComplete(uint32_t milliseconds);
    void WaitComplete();

    bool Succeeded() const { return success_; }
    int32_t Code() const { return code_; }
    uint64_t Received() const { return received_; }
    // Whether the answer was the range asked for (see above).
    bool RangeHonoured() const;

private:
    std::vector<uint8_t>& buffer_;
    uint64_t expected_;
    std::string cookieName_;
    std::string cookieValue_;
    uint64_t received_ = 0;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
    uint32_t timeout_;
    Thread::Event event_;
    std::atomic<bool> stop_{false};
    const std::atomic<bool>* external_ = nullptr;
    int32_t code_ = 0;
    bool success_ = false;
    bool overflow_ = false;
    int32_t status_ = 0;
    int64_t contentLength_ = -1;
    bool haveContentRange_ = false;
    int64_t rangeFirst_ = -1;
    int64_t rangeLast_ = -1;
};

// One stored range of a part file.
struct PartRange {
    std::string url;
    uint64_t first;
    uint64_t last;
};

// The stored ranges a file range touches. Without a transport item (or with
// md5size 0) the range itself; digest chunks widen it to whole chunks, and
// split parts cut it at part boundaries (any number of parts). skip
// receives the offset of the range's first byte in the verified data.
std::vector<PartRange> MakePartList(const std::string& url, const Manifests::TransportItem* transport,
                                    uint64_t fileSize, uint64_t offset, uint32_t length, uint64_t& skip);

// Checks the digest records of a chunk-aligned stored range and appends
// their data to out; false at the first mismatch or malformed digest text.
bool VerifyDigests(const uint8_t* stored, uint64_t size, uint32_t chunk, std::vector<uint8_t>& out);

struct RangeFetch {
    std::string url;
    const Manifests::TransportItem* transport = nullptr;
    int32_t retryCount = 5;
    uint8_t* buffer = nullptr;
    uint64_t fileSize = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
    // The local fetch: the layer it opens on and the folder it is kept in.
    File::StackLayer* lower = nullptr;
    std::string baseDirectory;
    // Set while the fetch runs when its request is cancelled.
    const std::atomic<bool>* stop = nullptr;
};

// By scheme: "file://" local, "http://" and "https://" HTTP (ignoring case);
// any other URL fails.
bool FetchRange(const RangeFetch& fetch);
bool FetchLocal(const RangeFetch& fetch);
bool FetchHttp(const RangeFetch& fetch);

}  // namespace Transport
}  // namespace Corvalde::Streaming
