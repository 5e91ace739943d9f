// A small HTTP/1.0 GET client on the connection layer, for the tracker's
// announces. The response is parsed incrementally as bytes arrive; when the
// connection closes, the status and the body go to the caller's callback in
// one piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NetConn.h"

namespace Corvalde::Downloader {

// kind 1 connected and kind 3 connect failed (status 0, no data); kind 4
// finished: the status (0 for anything that is not a complete answer) and,
// for a 2xx, the body, valid only during the call.
using HttpGetCallback = void (*)(uint32_t kind, uint32_t status, uint32_t user, const uint8_t* data,
                                 uint32_t length);
// May change the request text in place (NUL-terminated, in a buffer of size).
using HttpRequestHook = void (*)(NetConnHandle handle, char* request, uint32_t size);

constexpr uint32_t kHttpConnected = 1;
constexpr uint32_t kHttpConnectFailed = 3;
constexpr uint32_t kHttpFinished = 4;

constexpr std::size_t kHttpHostSize = 2049;
constexpr std::size_t kHttpPathSize = 2049;
constexpr std::size_t kHttpRequestSize = 4096;
constexpr std::size_t kHttpLineSize = 1460;
constexpr uint32_t kHttpMaxRedirects = 5;
constexpr uint64_t kHttpMaxBody = 64ULL << 20;
constexpr uint64_t kHttpMaxHeaderSection = 64 << 10;
constexpr uint64_t kHttpFirstBody = 1 << 20;

// 0 when the URL does not split, the host does not resolve or no
// connection could be made; nothing is called back then.
NetConnHandle HttpGet(const char* url, uint32_t user, HttpGetCallback callback, HttpRequestHook hook = nullptr);
void HttpGetClose(NetConnHandle handle);

// Only "http://" (case ignored) or a scheme-less host; the port must lie
// in 1..65535; an empty path is "/". Control characters and spaces are
// refused, so a URL cannot add lines to the request.
bool HttpSplitURL(const char* url, uint16_t& port, char* host, std::size_t hostSize, char* path,
                  std::size_t pathSize);
bool HttpBuildRequest(const char* url, uint32_t& address, uint16_t& port, char* buffer, std::size_t size);

// The header table, in slot order; only response headers carry a hash.
constexpr uint32_t kHttpHeaderCount = 32;
struct HttpHeaderName {
    const char* name;
    uint32_t hash;  // FNV-1a of the lower-cased name; 0: never matched
};
extern const std::array<HttpHeaderName, kHttpHeaderCount> HttpHeaderNames;
uint32_t HttpHeaderHash(const char* name, std::size_t length);

struct HttpResponseRecord {
    std::array<std::optional<std::string>, kHttpHeaderCount> slots;
    uint64_t capacity = 0;
    uint64_t expected = 0;  // 0: unknown
    uint64_t received = 0;
    uint64_t remaining = UINT64_MAX;  // of the current chunk; all ones: none pending
    std::vector<uint8_t> body;
};

struct HttpGetContext;
// Follows a redirect; 0 when no request could be started.
using HttpRedirectFunction = NetConnHandle (*)(const char* url, HttpGetContext& from);
using HttpCloseFunction = void (*)(NetConnHandle handle);

enum HttpParseState : uint32_t {
    kHttpStatusLine = 0,
    kHttpChunkSize = 1,
    kHttpHeaders2xx = 2,
    kHttpHeaders3xx = 3,
    kHttpBody = 4,
    kHttpDone = 5,  // the answer is complete or given up; the rest is ignored
};

struct HttpGetContext {
    uint32_t status = 0;
    bool crPending = false;
    uint32_t state = kHttpStatusLine;
    std::unique_ptr<HttpResponseRecord> response;
    uint32_t user = 0;
    HttpGetCallback callback = nullptr;

    uint32_t redirects = 0;
    bool failed = false;      // reported as status 0
    bool redirected = false;  // the follow-up request reports
    bool rangeBad = false;    // a 206 whose range is missing or inconsistent
    bool chunked = false;
    uint64_t headerBytes = 0;
    HttpRedirectFunction redirect = nullptr;  // null: a new HttpGet
    HttpCloseFunction close = nullptr;        // null: NetConnClose
};

// Parses a delivery; consumed grows by what was used (an incomplete line
// stays unconsumed and comes back at the front of the next delivery).
void HttpProcessData(HttpGetContext& context, NetConnHandle handle, const uint8_t* bytes, uint32_t length,
                     uint32_t& consumed);
// The connection closed: reports and frees the context.
void HttpFinish(HttpGetContext* context);

// The largest body buffer any request allocated since the last reset.
uint64_t HttpGetPeakCapacityForTesting();
void ResetHttpGetPeakCapacityForTesting();

}  // namespace Corvalde::Downloader
