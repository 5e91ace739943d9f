// HTTP GET over the connection layer.
//
// 1. The connect starts in the caller's thread (kind 1 or 3 may come
//    before HttpGet returns); parsing and the final report run on the
//    network thread. An unknown host or a URL that does not split gives 0
//    and no connection: 0.0.0.0 would reach this machine.
// 2. Header names are matched without regard to case; values lose the
//    spaces and tabs around them.
// 3. A body that ends early (before its Content-Length, its range or the
//    zero-sized chunk), a chunk size that is not hexadecimal, a header
//    section over 64 KiB or a body over 64 MiB gives status 0 and no data.
//    The body buffer starts at most at 1 MiB and doubles as bytes arrive.
// 4. At most five redirects; a sixth, a 3xx without Location or a Location
//    that is not an http URL gives status 0. The follow-up request starts
//    from inside the data callback and reports in place of this one.
#include "HttpGet.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace Corvalde::Downloader {
namespace {

// Starting value and multiplier of 32-bit FNV-1a. Fnv and HttpHeaderHash share them because a hash
// built into the name table has to equal the one computed from a received line.
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// Hashes a name for the table below, folding A to Z to lower case first. The folding has to give
// the same bytes as HttpHeaderHash, or a received header would not find its entry.
constexpr uint32_t Fnv(const char* name)
{
    uint32_t hash = kFnvOffset;
    for (; *name != '\0'; ++name) {
        const char c = *name >= 'A' && *name <= 'Z' ? char(*name - 'A' + 'a') : *name;
        hash = (hash ^ uint8_t(c)) * kFnvPrime;
    }
    return hash;
}

// Positions in HttpHeaderNames, which are also the positions in a response's slots, since
// ProcessHeader stores a value under the index of the matching name. Moving a table row means
// changing the number here: Location is row 23 counted from 0.
enum Slot : uint32_t {
    kContentLength = 8,
    kContentRange = 10,
    kLocation = 23,
    kTransferEncoding = 30,
};

// Largest body capacity noted by a request since the start or the last reset. It is shared by
// concurrent requests, hence atomic.
std::atomic<uint64_t> g_peakCapacity{0};

void NotePeakCapacity(uint64_t capacity)
{
    uint64_t peak = g_peakCapacity.load();
    // A failed exchange reloads peak, so the loop ends either when this capacity is stored or when
    // another thread has stored one at least as large.
    while (capacity > peak && !g_peakCapacity.compare_exchange_weak(peak, capacity)) {
    }
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Decimal digits only, without overflow past the bound.
bool ParseDecimal(const char* text, std::size_t length, uint64_t bound, uint64_t& out)
{
    // An empty run of digits is an error and not zero; this is what rejects "host:/" and a range
    // with a missing number.
    if (length == 0) return false;
    out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + uint64_t(text[i] - '0');
        // The bound is inclusive and tested after each digit: with 65535, "65536" passes through
        // 6553 and fails on its last digit. On failure out holds a partial value that callers must
        // not use.
        if (out > bound) return false;
    }
    return true;
}

// Marks the request as failed and asks for the connection to close. It does not call the owner:
// the status 0 report comes from HttpFinish once the close event arrives. A second failure returns
// early, so the close is not requested twice.
void Fail(HttpGetContext& c, NetConnHandle handle)
{
    if (c.state == kHttpDone && c.failed) return;
    c.failed = true;
    c.state = kHttpDone;
    (c.close != nullptr ? c.close : NetConnClose)(handle);
}

NetConnHandle StartRequest(const char* url, uint32_t user, HttpGetCallback callback, HttpRequestHook hook,
                           uint32_t redirects);

// Starts the next request of a redirect chain with the same user value and callback. The count
// travels in the new context, which is how the limit holds across requests, and the request hook
// is not passed on.
NetConnHandle FollowRedirect(const char* url, HttpGetContext& from)
{
    return StartRequest(url, from.user, from.callback, nullptr, from.redirects + 1);
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): the range's length, or 0
// when it is inconsistent.
uint64_t RangeLength(const std::string& value)
{
    // The size test comes first because value[5] is read here.
    if (value.size() < 6 || strncasecmp(value.c_str(), "bytes", 5) != 0 || !IsSpace(value[5])) return 0;
    std::size_t i = 6;
    while (i < value.size() && IsSpace(value[i])) ++i;
    // Reads one run of digits at i and leaves i on the character after it, so the separators can
    // be checked in sequence. An empty run fails in ParseDecimal.
    auto number = [&](uint64_t& out) {
        const std::size_t start = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
        return ParseDecimal(value.c_str() + start, i - start, UINT64_MAX / 10, out);
    };
    // A total of "*" leaves UINT64_MAX in place, which lets the later comparison with last succeed
    // without a special case.
    uint64_t first, last, total = UINT64_MAX;
    if (!number(first) || i >= value.size() || value[i++] != '-' || !number(last) || i >= value.size() ||
        value[i++] != '/')
        return 0;
    if (i < value.size() && value[i] == '*') {
        ++i;
    } else if (!number(total)) {
        return 0;
    }
    // Positions count from 0 and LAST is inclusive, so TOTAL must be greater than LAST. "bytes
    // 0-99/100" gives 100, while "bytes 0-99/99" gives 0.
    if (i != value.size() || last < first || total <= last) return 0;
    return last - first + 1;
}

// The empty line of a 2xx header section: decides how the body is read.
void StartBody(HttpGetContext& c, NetConnHandle handle)
{
    HttpResponseRecord& r = *c.response;
    const auto& encoding = r.slots[kTransferEncoding];
    c.chunked = encoding && strcasecmp(encoding->c_str(), "chunked") == 0;
    // For a 206 the range gives the expected length and Content-Length is not consulted. Without a
    // usable range the rest is discarded, and HttpFinish reports the 206 with no data instead of
    // status 0.
    if (c.status == 206) {
        const auto& range = r.slots[kContentRange];
        const uint64_t length = range ? RangeLength(*range) : 0;
        if (length == 0) {
            c.rangeBad = true;
            c.state = kHttpDone;
            return;
        }
        r.expected = length;
    } else if (r.slots[kContentLength] && !c.chunked) {
        const std::string& value = *r.slots[kContentLength];
        if (!ParseDecimal(value.c_str(), value.size(), UINT64_MAX / 10, r.expected)) {
            Fail(c, handle);
            return;
        }
    } else {
        // Zero in expected stands for "no length to check": the body then runs until the
        // connection closes or, when chunked, until the last chunk.
        r.expected = 0;
    }
    // Chunk sizes take precedence over a length from the range, so TakeBody and the completion
    // test do not mix the two.
    if (c.chunked) r.expected = 0;
    // The announced length is only a hint for the first allocation, capped so that a large claim
    // does not reserve memory before bytes arrive. With neither a length nor a Content-Length
    // header the buffer starts at 2048.
    r.capacity = r.expected != 0 ? std::min(r.expected, kHttpFirstBody) : (r.slots[kContentLength] ? 0 : 2048);
    r.body.reserve(r.capacity);
    NotePeakCapacity(r.capacity);
    // UINT64_MAX means that no chunk is open. A chunked body therefore begins by reading a size
    // line; for other bodies the value is not used.
    r.remaining = UINT64_MAX;
    c.state = kHttpBody;
}

void EndHeaders3xx(HttpGetContext& c, NetConnHandle handle)
{
    const auto& location = c.response->slots[kLocation];
    // This covers every 3xx status, so a 304 without Location also ends as a failure.
    if (!location || c.redirects >= kHttpMaxRedirects) {
        Fail(c, handle);
        return;
    }
    // The follow-up is started before this connection is closed, because a result of 0 must still
    // turn into a failure report from this request.
    const NetConnHandle next = (c.redirect != nullptr ? c.redirect : FollowRedirect)(location->c_str(), c);
    if (next == 0) {
        Fail(c, handle);
        return;
    }
    // Keeps HttpFinish silent when this connection closes; from here on the follow-up owns the
    // reporting.
    c.redirected = true;
    c.state = kHttpDone;
    (c.close != nullptr ? c.close : NetConnClose)(handle);
}

// A header line; false at the empty line that ends the section.
bool ProcessHeader(HttpResponseRecord& r, const std::string& line)
{
    if (line.empty()) return false;
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped, and the header section goes on.
    if (colon == std::string::npos) return true;
    const uint32_t hash = HttpHeaderHash(line.data(), colon);
    for (uint32_t i = 0; i < kHttpHeaderCount; ++i) {
        const HttpHeaderName& entry = HttpHeaderNames[i];
        // A hash of 0 marks names whose values are not kept. The hash rules out most other rows
        // cheaply; the length and the text then confirm the match, since different names can share
        // a hash.
        if (entry.hash == 0 || entry.hash != hash || std::strlen(entry.name) != colon ||
            strncasecmp(entry.name, line.data(), colon) != 0)
            continue;
        std::size_t first = colon + 1, last = line.size();
        while (first < last && IsSpace(line[first])) ++first;
        while (last > first && IsSpace(line[last - 1])) --last;
        // When a header is repeated, the last value replaces the earlier one.
        r.slots[i] = line.substr(first, last - first);
        break;
    }
    return true;
}

// Advances the state machine by one complete line, passed without its line ending. The response
// record is created on a 2xx or 3xx status line, so the header, body and chunk states can rely on
// it being there.
void ProcessLine(HttpGetContext& c, NetConnHandle handle, const std::string& line)
{
    switch (c.state) {
    case kHttpStatusLine: {
        const std::size_t space = line.find(' ');
        // A line that is not a status line leaves the state alone, and the next line is tried
        // instead. A space after the code is required, as in "HTTP/1.1 200 OK".
        if (line.compare(0, 7, "HTTP/1.") != 0 || space == std::string::npos ||
            line.find(' ', space + 1) == std::string::npos)
            return;
        std::size_t end = space + 1;
        while (end < line.size() && end < space + 4 && std::isdigit(uint8_t(line[end]))) ++end;
        uint64_t status = 0;
        if (!ParseDecimal(line.c_str() + space + 1, end - space - 1, 999, status)) return;
        c.status = uint32_t(status);
        const char first = line[space + 1];
        // A 1xx status matches neither branch: the state stays at the status line, the interim
        // headers are passed over as non-matching lines, and the final status overwrites the code.
        if (first == '2' || first == '3') {
            c.response = std::make_unique<HttpResponseRecord>();
            c.state = first == '2' ? kHttpHeaders2xx : kHttpHeaders3xx;
        } else if (first >= '4') {
            // The body of an error is not kept.
            c.state = kHttpDone;
        }
        return;
    }
    case kHttpChunkSize: {
        // The line break that follows a chunk's data arrives here as an empty line.
        if (line.empty()) return;
        std::size_t digits = 0;
        uint64_t size = 0;
        // Sixteen hexadecimal digits are the most that fit into 64 bits. A seventeenth is left
        // over and fails the check below, since what follows the size must be a semicolon, a space
        // or a tab. "1A;x" gives 1 * 16 + 10 = 26.
        while (digits < line.size() && std::isxdigit(uint8_t(line[digits])) && digits < 16) {
            size = size * 16 + uint64_t(std::isdigit(uint8_t(line[digits])) ? line[digits] - '0'
                                                                            : std::tolower(line[digits]) - 'a' + 10);
            ++digits;
        }
        const bool rest = digits < line.size();
        if (digits == 0 || (rest && line[digits] != ';' && !IsSpace(line[digits]))) {
            Fail(c, handle);
            return;
        }
        if (size == 0) {
            // The last, zero-sized chunk: the body is complete.
            c.response->remaining = 0;
            c.state = kHttpDone;
            return;
        }
        c.response->remaining = size;
        c.state = kHttpBody;
        return;
    }
    case kHttpHeaders2xx:
    case kHttpHeaders3xx:
        // True means the section goes on; the empty line returns false and picks the redirect or
        // the body.
        if (ProcessHeader(*c.response, line)) return;
        if (c.state == kHttpHeaders3xx)
            EndHeaders3xx(c, handle);
        else
            StartBody(c, handle);
        return;
    default:
        return;
    }
}

// Appends body bytes; false when the body would pass its bound.
bool TakeBody(HttpGetContext& c, NetConnHandle handle, const uint8_t* bytes, uint64_t take)
{
    HttpResponseRecord& r = *c.response;
    // Tested before anything is stored, and for every kind of body, so an announced length cannot
    // get round it. After a failure the state is done, and the caller drops the rest of the
    // delivery.
    if (r.received + take > kHttpMaxBody) {
        Fail(c, handle);
        return false;
    }
    if (r.received + take > r.capacity) {
        // Starts from at least 1 because doubling 0 would not end. With a capacity of 2048, 2000
        // bytes received and 3000 more, it goes over 4096 to 8192. Capping at the maximum still
        // leaves room, since the total was checked above.
        uint64_t capacity = std::max<uint64_t>(r.capacity, 1);
        while (capacity < r.received + take) capacity *= 2;
        r.capacity = std::min(capacity, kHttpMaxBody);
        r.body.reserve(r.capacity);
        NotePeakCapacity(r.capacity);
    }
    r.body.insert(r.body.end(), bytes, bytes + take);
    r.received += take;
    return true;
}

}  // namespace

// Row order is part of the contract with Slot. Rows with 0 are names that ProcessHeader ignores in
// a response; giving one a hash makes its value appear in the slot of the same index.
const std::array<HttpHeaderName, kHttpHeaderCount> HttpHeaderNames = {{
    {"Accept", 0},
    {"Accept-Charset", 0},
    {"Accept-Encoding", 0},
    {"Accept-Language", 0},
    {"Accept-Ranges", Fnv("Accept-Ranges")},
    {"Authorization", 0},
    {"Cache-Control", Fnv("Cache-Control")},
    {"Connection", Fnv("Connection")},
    {"Content-Length", Fnv("Content-Length")},
    {"Content-Type", Fnv("Content-Type")},
    {"Content-Range", Fnv("Content-Range")},
    {"Date", Fnv("Date")},
    {"ETag", Fnv("ETag")},
    {"Expect", 0},
    {"Expires", Fnv("Expires")},
    {"From", 0},
    {"Host", 0},
    {"If-Match", 0},
    {"If-Modified-Since", 0},
    {"If-None-Match", 0},
    {"If-Range", 0},
    {"If-Unmodified-Since", 0},
    {"Last-Modified", Fnv("Last-Modified")},
    {"Location", Fnv("Location")},
    {"Max-Forwards", 0},
    {"Proxy-Authorization", 0},
    {"Range", 0},
    {"Referer", 0},
    {"Server", Fnv("Server")},
    {"TE", 0},
    {"Transfer-Encoding", Fnv("Transfer-Encoding")},
    {"User-Agent", 0},
}};

// The run-time counterpart of Fnv. It takes a length because the name ends at a colon inside the
// line, and converts to uint8_t because tolower is undefined for negative char values.
uint32_t HttpHeaderHash(const char* name, std::size_t length)
{
    uint32_t hash = kFnvOffset;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ uint8_t(std::tolower(uint8_t(name[i])))) * kFnvPrime;
    return hash;
}

bool HttpSplitURL(const char* url, uint16_t& port, char* host, std::size_t hostSize, char* path,
                  std::size_t pathSize)
{
    port = 80;
    if (url == nullptr || hostSize == 0 || pathSize < 2) return false;
    // Host and path are copied into the request text as they are, where a space or line break
    // would end the request line or a header early.
    for (const char* p = url; *p != '\0'; ++p)
        if (uint8_t(*p) <= 0x20 || uint8_t(*p) == 0x7F) return false;
    const char* p = url;
    if (strncasecmp(p, "http://", 7) == 0 || strncasecmp(p, "http:\\\\", 7) == 0) {
        p += 7;
    } else {
        const char* scheme = std::strstr(p, "://");
        const char* slash = std::strchr(p, '/');
        if (scheme != nullptr && (slash == nullptr || scheme < slash)) return false;
    }
    const std::size_t hostLength = std::strcspn(p, "/:");
    // A relative Location such as "/next" has an empty host and is refused here. The second test
    // leaves room for the terminator.
    if (hostLength == 0 || hostLength >= hostSize) return false;
    std::memcpy(host, p, hostLength);
    host[hostLength] = '\0';
    p += hostLength;
    if (*p == ':') {
        ++p;
        const std::size_t digits = std::strcspn(p, "/");
        uint64_t value = 0;
        if (!ParseDecimal(p, digits, 65535, value) || value == 0) return false;
        port = uint16_t(value);
        p += digits;
    }
    const char* rest = *p == '\0' ? "/" : p;
    const std::size_t pathLength = std::strlen(rest);
    if (pathLength >= pathSize) return false;
    std::memcpy(path, rest, pathLength + 1);
    return true;
}

bool HttpBuildRequest(const char* url, uint32_t& address, uint16_t& port, char* buffer, std::size_t size)
{
    char host[kHttpHostSize], path[kHttpPathSize];
    address = 0;
    if (!HttpSplitURL(url, port, host, sizeof host, path, sizeof path)) return false;
    address = NetConnResolve(host);
    if (address == 0) return false;
    const int n = std::snprintf(buffer, size,
                                "GET %s HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Corvalde Downloader 2.2\r\n"
                                "Host: %s\r\nAccept: */*\r\n\r\n",
                                path, host);
    // snprintf returns the length it needed, so a value of size or more means the request was cut
    // off and must not be sent.
    return n > 0 && std::size_t(n) < size;
}

// Runs one delivery through the state machine and adds the number of bytes used to consumed. An
// unfinished line is not counted; Receive keeps it and offers it again in front of the next bytes,
// so no partial line is stored here.
void HttpProcessData(HttpGetContext& c, NetConnHandle handle, const uint8_t* bytes, uint32_t length,
                     uint32_t& consumed)
{
    uint32_t pos = 0;
    std::string line;
    while (pos < length) {
        if (c.state == kHttpDone) {
            // Once the outcome is known the remaining bytes count as used, otherwise the
            // connection layer would go on collecting them.
            pos = length;
            break;
        }
        // The LF of a CR that ended the last delivery.
        if (c.crPending) {
            // This has to come before the body branch: if the CR of the empty header line ended
            // the last delivery, its LF would otherwise become the first byte of the body.
            c.crPending = false;
            if (bytes[pos] == '\n') {
                ++pos;
                if (c.state != kHttpChunkSize && c.state != kHttpBody) ++c.headerBytes;
                continue;
            }
        }
        if (c.state == kHttpBody) {
            HttpResponseRecord& r = *c.response;
            // Between chunks the next bytes are a size line. Nothing is used up here; the loop
            // comes round again in the new state.
            if (c.chunked && r.remaining == UINT64_MAX) {
                c.state = kHttpChunkSize;
                continue;
            }
            uint64_t take = length - pos;
            // Neither limit can make take 0: a finished chunk resets remaining to UINT64_MAX, and
            // a body that reaches its expected length leaves this state. So each round makes
            // progress.
            if (c.chunked) take = std::min(take, r.remaining);
            if (r.expected != 0) take = std::min(take, r.expected - r.received);
            if (!TakeBody(c, handle, bytes + pos, take)) continue;
            pos += uint32_t(take);
            if (c.chunked) {
                r.remaining -= take;
                if (r.remaining == 0) r.remaining = UINT64_MAX;
            }
            if (r.expected != 0 && r.received == r.expected) c.state = kHttpDone;
            continue;
        }

        // A line: status, header or chunk size.
        uint32_t end = pos;
        while (end < length && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        const bool headerSection = c.state != kHttpChunkSize;
        if (end == length) {
            // Incomplete: it stays unconsumed, within the bounds.
            if ((headerSection && c.headerBytes + (length - pos) > kHttpMaxHeaderSection) ||
                length - pos > kHttpMaxHeaderSection) {
                Fail(c, handle);
                continue;
            }
            break;
        }
        uint32_t next = end + 1;
        // CR LF, a lone LF and a lone CR each end a line. Only a CR in the last byte of the
        // delivery leaves open whether an LF follows, so only that case is remembered.
        if (bytes[end] == '\r') {
            if (next < length && bytes[next] == '\n')
                ++next;
            else
                c.crPending = next == length;
        }
        line.clear();
        for (uint32_t i = pos; i < end; ++i) {
            // A backspace byte removes the character before it. Characters beyond the line size
            // are dropped, while their bytes still count towards the header section.
            if (bytes[i] == 8) {
                if (!line.empty()) line.pop_back();
            } else if (line.size() < kHttpLineSize - 1) {
                line.push_back(char(bytes[i]));
            }
        }
        if (headerSection) {
            c.headerBytes += next - pos;
            if (c.headerBytes > kHttpMaxHeaderSection) {
                pos = next;
                Fail(c, handle);
                continue;
            }
        }
        pos = next;
        ProcessLine(c, handle, line);
    }
    // Added rather than assigned, so the caller has to start from 0.
    consumed += pos;
}

// Makes the final report and frees the context, on the early return as well. The body pointer
// handed to the callback is valid only during that call.
void HttpFinish(HttpGetContext* context)
{
    std::unique_ptr<HttpGetContext> owned(context);
    HttpGetContext& c = *context;
    if (c.redirected || c.callback == nullptr) return;
    // A status below 200 means that no final status line arrived before the close.
    if (c.failed || c.status < 200) {
        c.callback(kHttpFinished, 0, c.user, nullptr, 0);
    } else if (c.status >= 400) {
        c.callback(kHttpFinished, c.status, c.user, nullptr, 0);
    } else if (c.status >= 300) {
        c.callback(kHttpFinished, 0, c.user, nullptr, 0);
    } else if (c.rangeBad) {
        c.callback(kHttpFinished, c.status, c.user, nullptr, 0);
    } else {
        const HttpResponseRecord* r = c.response.get();
        // Three endings count as complete: a plain body that reached its expected length, a
        // chunked one whose zero-sized chunk was seen, and one without a known length that the
        // close itself ends. A close in the middle of a chunk or between chunks is reported as
        // status 0.
        const bool complete =
            r != nullptr && ((c.state == kHttpDone && !c.chunked) || (c.chunked && r->remaining == 0) ||
                             (c.state == kHttpBody && !c.chunked && r->expected == 0));
        if (complete)
            c.callback(kHttpFinished, c.status, c.user, r->body.data(), uint32_t(r->received));
        else
            c.callback(kHttpFinished, 0, c.user, nullptr, 0);
    }
}

namespace {

// Ties the context's lifetime to the connection's events: it is freed after a failed connect or
// after the close, whichever comes.
void HttpConnCallback(NetConnHandle handle, const Net::Conn::AddressPair*, uint32_t event, void* user,
                      const uint8_t* data, uint32_t* length)
{
    auto* c = static_cast<HttpGetContext*>(user);
    switch (event) {
    case Net::Conn::kEventConnected:
        if (c->callback != nullptr) c->callback(kHttpConnected, 0, c->user, nullptr, 0);
        break;
    case Net::Conn::kEventConnectFailed:
        if (c->callback != nullptr) c->callback(kHttpConnectFailed, 0, c->user, nullptr, 0);
        // No close event follows a failed connect.
        delete c;
        break;
    case Net::Conn::kEventData: {
        // The length is both input and output: it brings the bytes offered and returns those used.
        // If 100 are offered and the last 20 are an unfinished line, it returns 80 and Receive
        // keeps 20.
        const uint32_t offered = *length;
        *length = 0;
        HttpProcessData(*c, handle, data, offered, *length);
        break;
    }
    case Net::Conn::kEventClosed:
        HttpFinish(c);
        break;
    default:
        break;
    }
}

NetConnHandle StartRequest(const char* url, uint32_t user, HttpGetCallback callback, HttpRequestHook hook,
                           uint32_t redirects)
{
    char request[kHttpRequestSize];
    uint32_t address;
    uint16_t port;
    if (!HttpBuildRequest(url, address, port, request, sizeof request)) return 0;
    auto* context = new HttpGetContext;
    context->user = user;
    context->callback = callback;
    context->redirects = redirects;
    // Kind 1 or 3 may run inside this call; after kind 3 the context is gone.
    const NetConnHandle handle =
        NetConnConnect(address, port, HttpConnCallback, context, nullptr, 0, Net::Conn::ConnectOptions{0, true});
    // With no connection there will be no event to free the context, so it is freed here.
    if (handle == 0) {
        delete context;
        return 0;
    }
    if (hook != nullptr) {
        // The hook gets the whole buffer and may rewrite the request in place. The forced
        // terminator keeps strlen inside the buffer, and the length is measured afterwards because
        // it may have changed.
        hook(handle, request, uint32_t(sizeof request));
        request[sizeof request - 1] = '\0';
    }
    NetConnSend(handle, request, uint32_t(std::strlen(request)));
    return handle;
}

}  // namespace

// Begins a chain with a redirect count of 0. A result of 0 means that no connection was made, and
// HttpGetClose accepts that value.
NetConnHandle HttpGet(const char* url, uint32_t user, HttpGetCallback callback, HttpRequestHook hook)
{
    return StartRequest(url, user, callback, hook, 0);
}

void HttpGetClose(NetConnHandle handle)
{
    if (handle != 0) NetConnClose(handle);
}

uint64_t HttpGetPeakCapacityForTesting()
{
    return g_peakCapacity.load();
}

void ResetHttpGetPeakCapacityForTesting()
{
    g_peakCapacity = 0;
}

}  // namespace Corvalde::Downloader
