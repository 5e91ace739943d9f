// The sliced HTTP/1.1 exchange of the description fetch and the SOAP
// requests; UpnpTransport.h states its rules.
#include "UpnpTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Corvalde::UPnP {
namespace {

// Performs one HTTP request per connection on a non-blocking IPv4 socket. HttpExchange parses the
// URL, connects, notes the local address, sends the request and passes the socket to ReadAnswer,
// which collects bytes until the peer closes and then decodes the body. A single Deadline spans
// all these steps, and WaitFor precedes each send and receive, so a give-up or time-out is noticed
// between slices. On failure the answer may be partly filled.
constexpr std::size_t kHeaderLimit = 16 * 1024;

// address is what connect uses; hostPort keeps the URL's own spelling for the Host header.
struct ParsedUrl {
    sockaddr_in address{};
    std::string hostPort;
    std::string path;
};

bool ParseUrl(const char* url, ParsedUrl& out)
{
    if (url == nullptr || std::strncmp(url, "http://", 7) != 0) return false;
    const char* host = url + 7;
    const char* end = host + std::strcspn(host, "/");
    out.hostPort.assign(host, end);
    out.path = *end == '\0' ? "/" : end;
    std::string name = out.hostPort;
    unsigned long port = 80;
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        const std::string digits = name.substr(colon + 1);
        char* stop = nullptr;
        port = std::strtoul(digits.c_str(), &stop, 10);
        if (digits.empty() || *stop != '\0' || port == 0 || port > 65535) return false;
        name.resize(colon);
    }
    out.address.sin_family = AF_INET;
    out.address.sin_port = htons(static_cast<uint16_t>(port));
    // Takes only a dotted IPv4 address. A host name fails here instead of starting a lookup, which
    // could block beyond the deadline.
    return inet_pton(AF_INET, name.c_str(), &out.address.sin_addr) == 1;
}

class Deadline {
 public:
    // The time runs from construction, on a steady clock that changes to the system time don't
    // move.
    Deadline() : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeLimitMs)) {}
    // The next wait: at most one slice, never past the deadline; -1 once it passed.
    int Slice() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
        // The cast drops fractions, so less than one millisecond left already counts as passed.
        if (left <= 0) return -1;
        return static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs);
    }

 private:
    std::chrono::steady_clock::time_point end_;
};

// Waits for events on fd, a slice at a time; false on time-out, give-up or error.
bool WaitFor(int fd, short events, const Deadline& deadline, const GiveUpFlag* giveUp)
{
    for (;;) {
        if (GivenUp(giveUp)) return false;
        const int slice = deadline.Slice();
        if (slice < 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, slice);
        // An interrupted poll is no failure: the loop checks the flag and the deadline again and
        // waits anew.
        if (ready < 0 && errno != EINTR) return false;
        // Poll also reports errors and hang-ups here, so true means only that the next socket call
        // will tell more.
        if (ready > 0) return true;
    }
}

// In "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and the next size
// line at 3 + 5 + 2 = 10, where size 0 ends the body.
bool DecodeChunked(const std::string& raw, std::size_t limit, std::string& body)
{
    std::size_t at = 0;
    for (;;) {
        const std::size_t line = raw.find("\r\n", at);
        if (line == std::string::npos) return false;
        char* stop = nullptr;
        const std::string sizeText = raw.substr(at, line - at);
        // Parsing stops at the first non-hex character, so a chunk extension after the size is
        // ignored.
        const unsigned long long size = std::strtoull(sizeText.c_str(), &stop, 16);
        if (stop == sizeText.c_str()) return false;
        at = line + 2;
        if (size == 0) return true;
        // Each append passes this test, so body.size() stays within limit and the subtraction
        // can't wrap. Comparing against what is left also avoids overflow with a huge size.
        if (size > limit - body.size() || size > raw.size() - at) return false;
        body.append(raw, at, size);
        at += size + 2;
        if (at > raw.size()) return false;
    }
}

// Header value of name (case-insensitive) in the header block, or empty.
std::string HeaderValue(const std::string& head, const char* name)
{
    const std::size_t length = std::strlen(name);
    // Starts at the first line break, which skips the status line.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The size test comes first so that line[length] exists; the colon test keeps a longer
        // header name with the same beginning from matching.
        if (line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0) {
            std::size_t from = length + 1;
            while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
            return line.substr(from);
        }
        at = end;
    }
    return {};
}

// The end of the answer is the peer's close, which the request asks for with "Connection: close".
// Only then are the headers evaluated and the body cut or decoded.
bool ReadAnswer(int fd, std::size_t limit, HttpAnswer& answer, const Deadline& deadline, const GiveUpFlag* giveUp)
{
    std::string raw;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline, giveUp)) return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (got == 0) break;
        raw.append(buffer, static_cast<std::size_t>(got));
        // Searches all bytes so far, so a blank line split between two reads is still found.
        if (headEnd == std::string::npos) headEnd = raw.find("\r\n\r\n");
        // Until the blank line arrives, everything counts as header and falls under kHeaderLimit.
        const std::size_t headSize = headEnd == std::string::npos ? raw.size() : headEnd + 4;
        if (headSize > kHeaderLimit) return false;
        // Chunk framing costs a little beyond the body; a fixed margin bounds it.
        if (raw.size() - headSize > limit + 1024) return false;
    }
    if (headEnd == std::string::npos) return false;
    const std::string head = raw.substr(0, headEnd);
    int major = 0;
    int minor = 0;
    int status = 0;
    // Any status is passed on, since a SOAP error arrives with a body the caller wants to read.
    if (std::sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) return false;
    answer.status = status;
    const std::string rest = raw.substr(headEnd + 4);
    // Chunked coding takes precedence over Content-Length, as HTTP/1.1 requires.
    if (strcasecmp(HeaderValue(head, "Transfer-Encoding").c_str(), "chunked") == 0)
        return DecodeChunked(rest, limit, answer.body);
    const std::string lengthText = HeaderValue(head, "Content-Length");
    answer.body = rest;
    if (!lengthText.empty()) {
        const unsigned long long length = std::strtoull(lengthText.c_str(), nullptr, 10);
        // Fewer bytes than announced means the connection ended early; surplus bytes are cut off
        // below.
        if (length > limit || length > answer.body.size()) return false;
        answer.body.resize(length);
    }
    // The read loop let up to 1024 bytes beyond limit through, so a body without a length is
    // checked exactly here.
    return answer.body.size() <= limit;
}

}  // namespace

// A null flag means the caller can't give up. Relaxed order suffices because the flag is only a
// signal and no other data is read on the strength of it.
bool GivenUp(const GiveUpFlag* giveUp)
{
    if (giveUp == nullptr || giveUp->load(std::memory_order_relaxed) == 0) return false;
    std::fputs("user break\n", stderr);
    return true;
}

bool HttpExchange(const char* url, const char* method, const std::string& extraHeaders, const std::string& body,
                  std::size_t limit, HttpAnswer& answer, const GiveUpFlag* giveUp)
{
    answer = HttpAnswer{};
    ParsedUrl parsed;
    if (!ParseUrl(url, parsed)) return false;
    // Started before the connect, so connecting, sending and reading share one time limit.
    const Deadline deadline;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    // A block that runs once: each break leads to the close below, so the socket is closed on
    // every path.
    do {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&parsed.address), sizeof parsed.address) != 0 &&
            errno != EINPROGRESS)
            break;
        // A pending connect turns writable when it ends, whether it succeeded or not; SO_ERROR
        // below tells which.
        if (!WaitFor(fd, POLLOUT, deadline, giveUp)) break;
        int error = 0;
        socklen_t errorSize = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) break;
        sockaddr_in local{};
        socklen_t localSize = sizeof local;
        // After the connect the socket holds the local address the system chose for this route,
        // which UPnP_MapPort uses as the forward's target.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            inet_ntop(AF_INET, &local.sin_addr, answer.localAddress, sizeof answer.localAddress) == nullptr)
            break;

        // extraHeaders must be empty or end each line with a line break, because the next header
        // or the blank line follows directly.
        std::string request = std::string(method) + " " + parsed.path + " HTTP/1.1\r\nHost: " + parsed.hostPort +
                              "\r\nConnection: close\r\nUser-Agent: Corvalde UPnP/1.0\r\n" + extraHeaders;
        // A POST states its length even when the body is empty, giving "Content-Length: 0".
        if (!body.empty() || std::strcmp(method, "POST") == 0)
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        std::size_t sent = 0;
        bool sendFailed = false;
        while (sent < request.size()) {
            if (!WaitFor(fd, POLLOUT, deadline, giveUp)) {
                sendFailed = true;
                break;
            }
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
            // SIGPIPE could end the process.
            const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                sendFailed = true;
                break;
            }
            // send may take only part of the request, so the loop goes on from the first unsent
            // byte.
            sent += static_cast<std::size_t>(wrote);
        }
        if (sendFailed) break;
        ok = ReadAnswer(fd, limit, answer, deadline, giveUp);
    } while (false);
    ::close(fd);
    return ok;
}

}  // namespace Corvalde::UPnP
