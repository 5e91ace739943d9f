// coretool net echo|connect|resolve: sockets on the command line.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Corvalde/Sys/Net.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

using namespace Corvalde;

// Runs small IPv4 socket jobs from the command line and reports each outcome as printed lines plus
// an exit status. NetGroup picks the job by the first argument: Echo serves connections one after
// another through EchoConnection, Connect makes one attempt, and Resolve lists addresses. The echo
// side goes through WaitFor before it accepts, receives or retries a blocked send, so a silent
// peer ends in a time-out.
bool ParseAddress(const std::string& host, const std::string& portText, Net::Address& address)
{
    uint64_t port = 0;
    // The range check has to come before the cast below, because uint16_t would wrap: 65537 would
    // turn into port 1.
    if (!ParseUnsigned(portText, port) || port > 65535) return false;
    address = {};
    // The port is held in network byte order, so 80 is stored as the bytes 00 50.
    address.port = htons(uint16_t(port));
    return Net::ResolveIPv4(host.c_str(), address);
}

// Writes through a temporary name, so a reader never sees half a number.
bool WritePortFile(const std::string& path, uint16_t port)
{
    const std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fprintf(f, "%u\n", unsigned(port)) > 0;
    // fclose stands first so that the file is closed even when the print failed. Its result counts
    // too, since buffered text may reach the disk only then. The rename runs only after a complete
    // write.
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Waits for the one readiness wanted (Poll would wake for either); false on
// time-out or error.
bool WaitFor(Net::Socket socket, uint32_t wanted, uint64_t timeoutMicroseconds)
{
    // The list carries no count; kNoSocket marks its end.
    Net::Socket list[] = {socket, Net::kNoSocket};
    return wanted == Net::kReadable ? Net::Select(list, nullptr, timeoutMicroseconds)
                                    : Net::Select(nullptr, list, timeoutMicroseconds);
}

// Echoes one connection until the peer closes it; returns the bytes echoed
// or -1 when the connection failed or stalled.
int64_t EchoConnection(Net::Socket socket, uint64_t timeoutMicroseconds)
{
    std::vector<char> buffer(65536);
    int64_t total = 0;
    for (;;) {
        // The time-out covers each wait, not the whole connection, so a peer that keeps sending
        // may stay longer.
        if (!WaitFor(socket, Net::kReadable, timeoutMicroseconds)) return -1;
        const ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
        if (got == 0) return total;
        if (got < 0) {
            // Readiness can be gone by the time of the read; that is no error, so the loop waits
            // again.
            if (Net::TranslateError(Net::kCallReceive) == Net::kErrorWouldBlock) continue;
            return -1;
        }
        for (ssize_t sent = 0; sent < got;) {
            // send may take fewer bytes than offered: if 600 of 1000 go out, the next turn offers
            // 400 from offset 600. MSG_NOSIGNAL makes a closed peer an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = send(socket, buffer.data() + sent, std::size_t(got - sent), MSG_NOSIGNAL);
            if (n < 0) {
                // Only a would-block error leads to the wait; another error or a wait that times
                // out gives -1, and the bytes echoed so far are not reported.
                if (Net::TranslateError(Net::kCallSend) != Net::kErrorWouldBlock ||
                    !WaitFor(socket, Net::kWritable, timeoutMicroseconds))
                    return -1;
                continue;
            }
            sent += n;
        }
        total += got;
    }
}

int Echo(const Arguments& args)
{
    Options o(args, 1, {"--port", "--port-file", "--count", "--timeout-ms"});
    uint64_t port = 0, count = 1, timeoutMs = 30000;
    if (!o.ok()) return Usage("net echo: %s", o.error().c_str());
    if (!o.GetUnsigned("--port", port, 0) || port > 65535 || !o.GetUnsigned("--count", count, 1) ||
        !o.GetUnsigned("--timeout-ms", timeoutMs, 30000) || !o.positional().empty())
        return Usage("net echo [--port P] [--port-file F] [--count N] [--timeout-ms MS]");

    Net::Socket listener = Net::kNoSocket;
    if (!Net::Listen(uint16_t(port), listener, true, 8, -1, -1)) {
        std::printf("listening=0 errno=%d\n", errno);
        return kFailed;
    }
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    // With port 0 the system chooses the port, so the bound one is read back from the socket.
    getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &length);
    const uint16_t bound = ntohs(sin.sin_port);
    std::printf("port=%u\n", unsigned(bound));
    // Flushed before the waits below, so that a script reading through a pipe learns the port
    // while the server is still running.
    std::fflush(stdout);
    if (o.Has("--port-file") && !WritePortFile(o.Get("--port-file"), bound)) {
        Net::CloseSocket(listener);
        return BadInput("cannot write %s", o.Get("--port-file").c_str());
    }

    const uint64_t timeout = timeoutMs * 1000;
    uint64_t served = 0;
    int64_t bytes = 0;
    bool ok = true;
    while (served < count) {
        Net::Socket peer = Net::kNoSocket;
        Net::Address from{};
        // A time-out or failed accept ends the whole run, whereas a failed echo only clears ok and
        // the next connection is still served.
        if (!WaitFor(listener, Net::kReadable, timeout) || !Net::Accept(listener, peer, from)) {
            ok = false;
            break;
        }
        const int64_t echoed = EchoConnection(peer, timeout);
        Net::CloseSocket(peer);
        // Failed connections count as served: with --count 3 and one stalled peer the result is
        // connections=3 ok=0.
        ++served;
        if (echoed < 0) ok = false;
        else bytes += echoed;
    }
    Net::CloseSocket(listener);
    std::printf("connections=%llu bytes=%lld ok=%d\n", (unsigned long long)served, (long long)bytes, ok ? 1 : 0);
    return ok ? kOk : kFailed;
}

int Connect(const Arguments& args)
{
    Options o(args, 1, {"--timeout-ms"}, {"--blocking", "--nonblocking"});
    uint64_t timeoutMs = 5000;
    if (!o.ok()) return Usage("net connect: %s", o.error().c_str());
    // Equal answers mean that both modes or neither were given; exactly one is required.
    if (!o.GetUnsigned("--timeout-ms", timeoutMs, 5000) || o.positional().size() != 2 ||
        o.Has("--blocking") == o.Has("--nonblocking"))
        return Usage("net connect HOST PORT --blocking|--nonblocking [--timeout-ms MS]");
    Net::Address address{};
    if (!ParseAddress(o.positional()[0], o.positional()[1], address))
        return BadInput("cannot resolve %s port %s", o.positional()[0].c_str(), o.positional()[1].c_str());

    const bool blocking = o.Has("--blocking");
    Net::Socket socket = Net::kNoSocket;
    const bool connected = Net::Connect(address, socket, -1, -1, blocking);
    // Saved at once, because the calls that follow may overwrite errno.
    const int error = errno;
    if (connected) {
        std::printf("connected=1 socket=%d\n", socket);
        Net::CloseSocket(socket);
        return kOk;
    }
    // Without a socket the attempt failed outright; a socket without a connection is an attempt
    // still in progress.
    if (socket == Net::kNoSocket) {
        std::printf("connected=0 socket=-1 errno=%d\n", error);
        return kFailed;
    }
    // A non-blocking connect in progress: its outcome shows as readiness.
    std::printf("pending=1\n");
    uint32_t ready = 0, count = 1;
    Net::Poll(&socket, &ready, count, timeoutMs * 1000);
    const int32_t pending = Net::GetPendingError(socket, ready);
    std::printf("pending-error=%d errno=%d\n", pending, pending == -1 ? errno : 0);
    Net::CloseSocket(socket);
    return pending == 1 ? kOk : kFailed;
}

int Resolve(const Arguments& args)
{
    Options o(args, 1, {"--capacity"});
    uint64_t capacity = 16;
    if (!o.ok()) return Usage("net resolve: %s", o.error().c_str());
    if (!o.GetUnsigned("--capacity", capacity, 16) || capacity > 1024 || o.positional().size() > 1)
        return Usage("net resolve [NAME] [--capacity N]  (no name: this machine)");
    std::vector<Net::Address> records(capacity);
    // Goes in as the room in records; after the call it is the number of entries to print.
    uint32_t count = uint32_t(capacity);
    const char* name = o.positional().empty() ? nullptr : o.positional()[0].c_str();
    if (!Net::ResolveHostName(name, records.data(), count)) {
        std::printf("ok=0\n");
        return kFailed;
    }
    // One address per line, in the shuffled order, and nothing else.
    for (uint32_t i = 0; i < count; ++i) {
        char text[INET_ADDRSTRLEN];
        std::printf("%s\n", inet_ntop(AF_INET, records[i].addr, text, sizeof text));
    }
    return kOk;
}

int NetGroup(const Arguments& args)
{
    const std::string command = args.empty() ? "" : args[0];
    if (command == "echo") return Echo(args);
    if (command == "connect") return Connect(args);
    if (command == "resolve") return Resolve(args);
    return Usage("net echo|connect|resolve ...");
}

TOOL_GROUP("net", "IPv4 sockets: echo server, connect, resolve", NetGroup);

}  // namespace
}  // namespace Toolframe
