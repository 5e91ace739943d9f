// dltool net listen PORT
// dltool net connect HOST:PORT [--timeout MS] [--send TEXT]
// dltool net stress --connections N --bytes SIZE [--reuse-check]
// dltool net stats
//
// Drives the connection layer from the shell. Results are key=value
// pairs; exit 0 on success, 1 when the layer reported a failure, 2 on
// input that cannot be read, 64 on a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DlToolOptions.h"
#include "Glue/NetConn.h"
#include "Support/Loopback.h"

namespace Toolframe {
namespace {

namespace DL = Corvalde::Downloader;
namespace Conn = Corvalde::Net::Conn;
using Clock = std::chrono::steady_clock;

constexpr int kUsageError = 64;
constexpr const char* kNetUsage =
    "net listen PORT | net connect HOST:PORT [--timeout MS] [--send TEXT] | "
    "net stress --connections N --bytes SIZE [--reuse-check] | net stats";

// Returns 64 itself, so the exit code does not depend on what Usage returns.
int NetUsage()
{
    Usage("%s", kNetUsage);
    return kUsageError;
}

// Whole milliseconds, cut off rather than rounded: 1.9 ms counts as 1. The steady clock keeps a
// change of the system time from stretching or ending a wait.
uint64_t ElapsedMs(Clock::time_point start)
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls about once a millisecond and does nothing to drive the connections, so done has to watch
// values that callbacks change on another thread; that is why the tallies are atomic. done is
// tested before the time, so a condition that already holds succeeds even with ms = 0.
bool WaitFor(const std::function<bool()>& done, uint64_t ms)
{
    const auto start = Clock::now();
    while (!done()) {
        if (ElapsedMs(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// SIZE with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t& out)
{
    if (text.empty()) return false;
    uint64_t scale = 1;
    std::string digits = text;
    switch (text.back()) {
    case 'K': case 'k': scale = 1ULL << 10; break;
    case 'M': case 'm': scale = 1ULL << 20; break;
    case 'G': case 'g': scale = 1ULL << 30; break;
    default: break;
    }
    // A scale of 1 doubles as the sign for no suffix, so the last digit stays. 64K leaves the
    // digits 64 and gives 64 * 1024 = 65536.
    if (scale != 1) digits.pop_back();
    return ParseUnsigned(digits, out) && (out *= scale, true);
}

// Splits at the last colon. Port 0 is refused, and an address of 0 from NetConnResolve counts as a
// failure. By then port is already written, so use the outputs only after true.
bool SplitHostPort(const std::string& text, uint32_t& address, uint16_t& port)
{
    const std::size_t colon = text.rfind(':');
    uint64_t value = 0;
    if (colon == std::string::npos || !ParseUnsigned(text.substr(colon + 1), value) || value == 0 || value > 65535)
        return false;
    port = uint16_t(value);
    address = DL::NetConnResolve(text.substr(0, colon).c_str());
    return address != 0;
}

// ---------------------------------------------------------------------------
// net connect

struct ConnectWatch {
    // The latest event that was neither data nor a close; 0 means none has come yet, which is what
    // NetConnect waits on.
    std::atomic<uint32_t> event{0};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> closed{false};
};

void ConnectCallback(Conn::Handle, const Conn::AddressPair*, uint32_t event, void* user, const uint8_t*,
                     uint32_t* length)
{
    // A close sets its own flag and leaves event alone, so event still reads as connected after
    // the peer has gone. NetListen relies on this for accepted=.
    auto* watch = static_cast<ConnectWatch*>(user);
    if (event == Conn::kEventData)
        watch->received += *length;
    else if (event == Conn::kEventClosed)
        watch->closed = true;
    else
        watch->event = event;
}

int NetConnect(const Options& options)
{
    // The subcommand word is itself a positional, so connect HOST:PORT counts as two.
    if (options.positional().size() != 2) return NetUsage();
    uint64_t timeout = 0;
    if (!options.GetUnsigned("--timeout", timeout, 0) || timeout > UINT32_MAX) return NetUsage();
    uint32_t address = 0;
    uint16_t port = 0;
    if (!SplitHostPort(options.positional()[1], address, port))
        return BadInput("%s: not a HOST:PORT that resolves", options.positional()[1].c_str());

    DL::NetConnInit();
    ConnectWatch watch;
    const auto start = Clock::now();
    const Conn::Handle h = DL::NetConnConnect(address, port, ConnectCallback, &watch, nullptr, 0,
                                              Conn::ConnectOptions{uint32_t(timeout), true});
    if (h == 0) return kFailed;
    // Outlasts the timeout given to the layer, so that the layer can report its own outcome first:
    // --timeout 5000 waits up to 65000 ms here. Without a timeout the limit is 300000 ms.
    WaitFor([&] { return watch.event.load() != 0; }, timeout != 0 ? timeout + 60000 : 300000);
    const uint64_t elapsed = ElapsedMs(start);
    uint32_t code = 0, when = 0;
    Conn::GetAddressHistory(address, port, code, when);
    // Printed before the outcome is judged, so a failed attempt shows its event and history too.
    std::printf("event=%u history=%u elapsed_ms=%llu\n", watch.event.load(), code, (unsigned long long)elapsed);
    if (watch.event.load() != Conn::kEventConnected) return kFailed;
    if (options.Has("--send")) {
        const std::string text = options.Get("--send");
        DL::NetConnSend(h, text.data(), uint32_t(text.size()));
        // received counts what arrives until the peer closes or a second has passed; a peer that
        // answers and stays open costs the full second.
        WaitFor([&] { return watch.closed.load(); }, 1000);
        std::printf("sent=%zu received=%llu\n", text.size(), (unsigned long long)watch.received.load());
    }
    DL::NetConnClose(h);
    return kOk;
}

// ---------------------------------------------------------------------------
// net listen

std::atomic<bool> g_interrupted{false};

int NetListen(const Options& options)
{
    uint64_t port = 0;
    if (options.positional().size() != 2 || !ParseUnsigned(options.positional()[1], port) || port == 0 ||
        port > 65535)
        return NetUsage();
    DL::NetConnInit();
    // One watch serves the whole listener, so received adds up the bytes of its connections and
    // the first close ends the wait.
    ConnectWatch watch;
    if (!DL::NetConnListen(uint16_t(port), ConnectCallback, &watch, true)) {
        std::printf("listening=0\n");
        return kFailed;
    }
    std::printf("listening=%llu\n", (unsigned long long)port);
    // Output into a pipe is block-buffered; without the flush a script waiting for listening=
    // might not see it until the tool exits.
    std::fflush(stdout);
    // The handlers do no more than set an atomic flag, which is allowed in a signal handler; the
    // loop below notices it within about 10 ms and the printing happens there.
    signal(SIGINT, [](int) { g_interrupted = true; });
    signal(SIGTERM, [](int) { g_interrupted = true; });
    // Until the first connection closes or the tool is interrupted.
    while (!g_interrupted.load() && !watch.closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("accepted=%u received=%llu\n", watch.event.load() == Conn::kEventConnected ? 1u : 0u,
                (unsigned long long)watch.received.load());
    return kOk;
}

// ---------------------------------------------------------------------------
// net stress: outgoing connections on loopback that send a pattern the
// listener echoes; each checks what comes back.

constexpr uint64_t kWindow = 256 << 10;
constexpr uint64_t kPiece = 64 << 10;

// Both ends of the check compute the byte from its position, so no copy of the sent data is kept.
// The product alone repeats after 256 bytes; the shifted term changes every 512, so for connection
// 0 offset 0 gives 0 and offset 512 gives 1. The last term tells connections apart: offset 0 of
// connection 1 gives 29.
uint8_t PatternByte(uint32_t connection, uint64_t offset)
{
    return uint8_t((offset * 131) ^ (offset >> 9) ^ (connection * 29));
}

struct Stress;

struct Client {
    Stress* stress = nullptr;
    uint32_t index = 0;
    Conn::Handle handle = 0;
    uint64_t sent = 0, received = 0;
    bool mismatched = false;
};

struct Stress {
    uint64_t bytes = 0;
    // Held by pointer because a Client's address is the user value of its callbacks; growth of the
    // vector must not move the object.
    std::vector<std::unique_ptr<Client>> clients;
    std::atomic<uint32_t> connected{0}, accepted{0}, failed{0}, done{0}, mismatched{0}, clientClosed{0},
        serverClosed{0};
    // Guards acceptedHandles, which EchoCallback appends to and NetStress copies and clears.
    std::mutex acceptedLock;
    std::vector<Conn::Handle> acceptedHandles;
};

// Sends until everything is out or a window of 256 KiB is unechoed. The window is tested before a
// piece, not after: four full pieces fill it exactly, but once a single byte has come back a fifth
// may go, so just under 320 KiB can be in flight. Called on connect and after each echo, which is
// what keeps the transfer moving.
void SendMore(Client& c)
{
    uint8_t piece[kPiece];
    while (c.sent < c.stress->bytes && c.sent - c.received < kWindow) {
        const uint64_t n = std::min<uint64_t>(kPiece, c.stress->bytes - c.sent);
        for (uint64_t i = 0; i < n; ++i) piece[i] = PatternByte(c.index, c.sent + i);
        DL::NetConnSend(c.handle, piece, uint32_t(n));
        c.sent += n;
    }
}

void ClientCallback(Conn::Handle handle, const Conn::AddressPair*, uint32_t event, void* user, const uint8_t* data,
                    uint32_t* length)
{
    Client& c = *static_cast<Client*>(user);
    Stress& s = *c.stress;
    switch (event) {
    case Conn::kEventConnected:
        // SendMore sends on c.handle, so it is set here rather than left to RunRound, whose
        // NetConnConnect call may not have returned yet.
        c.handle = handle;
        ++s.connected;
        SendMore(c);
        break;
    case Conn::kEventConnectFailed:
        ++s.failed;
        break;
    case Conn::kEventData:
        // Stops at the first wrong byte, so a client adds at most one to mismatched. c.received is
        // the offset of data[0] and must move on only after this loop.
        for (uint32_t i = 0; i < *length && !c.mismatched; ++i)
            if (data[i] != PatternByte(c.index, c.received + i)) {
                c.mismatched = true;
                ++s.mismatched;
            }
        c.received += *length;
        // Equality holds once, when the last echoed byte arrives; later or smaller counts do not
        // add to done.
        if (c.received == s.bytes) ++s.done;
        SendMore(c);
        break;
    case Conn::kEventClosed:
        ++s.clientClosed;
        break;
    default:
        break;
    }
}

void EchoCallback(Conn::Handle handle, const Conn::AddressPair*, uint32_t event, void* user, const uint8_t* data,
                  uint32_t* length)
{
    Stress& s = *static_cast<Stress*>(user);
    if (event == Conn::kEventConnected) {
        // The handle is stored before accepted goes up, so whoever sees the new count will also
        // find the handle in the list.
        std::lock_guard lock(s.acceptedLock);
        s.acceptedHandles.push_back(handle);
        ++s.accepted;
    } else if (event == Conn::kEventData) {
        DL::NetConnSend(handle, data, *length);
    } else if (event == Conn::kEventClosed) {
        ++s.serverClosed;
    }
}

// Starts n connections, a few ahead of the listener's accepts so that its
// backlog of 10 never drops a SYN, and waits for every echo.
bool RunRound(Stress& s, uint16_t port, uint32_t n, uint32_t firstIndex)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t acceptedBefore = s.accepted.load();
    for (uint32_t i = 0; i < n; ++i) {
        auto client = std::make_unique<Client>();
        client->stress = &s;
        client->index = firstIndex + i;
        Client* c = client.get();
        s.clients.push_back(std::move(client));
        // At i = 8 this waits for the first accept: 8 - 0 is not below 8, 8 - 1 is. At most 8
        // connections are then pending, counting the new one. After a failure, or 30 seconds, the
        // next one is started regardless.
        WaitFor([&] { return i - (s.accepted.load() - acceptedBefore) < 8 || s.failed.load() != 0; }, 30000);
        c->handle = DL::NetConnConnect(loopback, port, ClientCallback, c, nullptr, 0, Conn::ConnectOptions{0, true});
        // Counted here so that the wait below still adds up for a connection that never got a
        // handle.
        if (c->handle == 0) ++s.failed;
    }
    // Compares with the size of s.clients, not with n, so the list and done must both start empty
    // for a round.
    return WaitFor([&] { return s.done.load() + s.failed.load() + s.mismatched.load() >= s.clients.size(); },
                   600000);
}

int NetStress(const Options& options)
{
    // A missing --connections or --bytes reads as 0, and the tests for zero turn it into the usage
    // error.
    uint64_t connections = 0, bytes = 0;
    if (options.positional().size() != 1 || !options.GetUnsigned("--connections", connections, 0) ||
        connections == 0 || connections > 10000 || !ParseSize(options.Get("--bytes", "0"), bytes) || bytes == 0)
        return NetUsage();

    DL::NetConnInit();
    Stress s;
    s.bytes = bytes;
    const uint16_t port = Corvalde::Test::FreeLoopbackPort();
    if (!DL::NetConnListen(port, EchoCallback, &s, false)) {
        std::printf("listening=0\n");
        return kFailed;
    }
    const bool finished = RunRound(s, port, uint32_t(connections), 0);
    std::printf("connected=%u accepted=%u failed=%u mismatched=%u table=%u\n", s.connected.load(),
                s.accepted.load(), s.failed.load(), s.mismatched.load(), Conn::GetTableSizeForTesting());
    // finished alone is not enough, because failed and mismatched clients also end the wait in
    // RunRound.
    bool ok = finished && s.failed.load() == 0 && s.mismatched.load() == 0 && s.connected.load() == connections &&
              s.accepted.load() == connections;
    if (!ok || !options.Has("--reuse-check")) return ok ? kOk : kFailed;

    // Close everything, wait out the linger, then make new connections into
    // the freed slots: no old handle may reach one of them.
    std::vector<Conn::Handle> old;
    // Copied now, since s.clients is cleared before the second round while the old handles are
    // still needed for the stale test.
    for (const auto& c : s.clients) old.push_back(c->handle);
    for (Conn::Handle h : old) DL::NetConnClose(h);
    // Both ends must report their close, each as many times as there were connections.
    const bool closed = WaitFor(
        [&] { return s.clientClosed.load() == connections && s.serverClosed.load() == connections; }, 120000);
    Conn::ConnStats stats{};
    const bool retired = WaitFor([&] { return Conn::GetStats(stats) && stats.closing == 0; }, 60000);
    std::vector<uint32_t> oldSlots;
    // The low 16 bits of a handle are its slot: 0x30005 and 0x40005 share slot 5 but are different
    // handles.
    for (Conn::Handle h : old) oldSlots.push_back(h & 0xFFFF);
    {
        std::lock_guard lock(s.acceptedLock);
        for (Conn::Handle h : s.acceptedHandles) oldSlots.push_back(h & 0xFFFF);
        // Leaves only the second round's accepts for the list of fresh handles.
        s.acceptedHandles.clear();
    }

    const std::size_t before = s.clients.size();
    // done restarts along with the client list. failed and mismatched are known to be 0 here, and
    // RunRound counts accepts from its own starting value, so neither needs a reset.
    s.done = 0;
    s.clients.clear();
    s.bytes = 1024;
    const bool second = RunRound(s, port, uint32_t(connections), uint32_t(before));
    // Slots of the first round that records of the second one took.
    std::vector<Conn::Handle> fresh;
    for (const auto& c : s.clients) fresh.push_back(c->handle);
    {
        std::lock_guard lock(s.acceptedLock);
        fresh.insert(fresh.end(), s.acceptedHandles.begin(), s.acceptedHandles.end());
    }
    // Counts both ends, so 100 connections offer up to 200 fresh handles.
    uint32_t reused = 0;
    for (Conn::Handle h : fresh)
        if (std::find(oldSlots.begin(), oldSlots.end(), h & 0xFFFF) != oldSlots.end()) ++reused;
    uint32_t staleOk = 0;
    // The closed state is read before the send and the pending bytes after it. A handle passes
    // only if it was closed and -1 still comes back once data was pushed at it.
    for (Conn::Handle h : old) {
        const bool isClosed = DL::NetConnIsClosed(h);
        DL::NetConnSend(h, "stale", 5);
        if (isClosed && Conn::GetPendingBytes(h) == -1) ++staleOk;
    }
    std::printf("stale-ok=%u reused=%u\n", staleOk, reused);
    // reused must be above 0: had no slot been taken again, the stale handles would have had no
    // new record to reach by mistake.
    ok = closed && retired && second && staleOk == connections && reused > 0;
    return ok ? kOk : kFailed;
}

// ---------------------------------------------------------------------------
// net stats

int NetStats(const Options& options)
{
    if (options.positional().size() != 1) return NetUsage();
    DL::NetConnInit();
    Conn::ConnStats stats{};
    if (!Conn::GetStats(stats)) return kFailed;
    std::printf("sequence=%u history=%u outgoing=%u incoming=%u connects_started=%u moved_to_closing=%u "
                "accepted=%u listeners_opened=%u connects_failed=%u accepts_failed=%u open=%u closing=%u "
                "connecting=%u listeners=%u\n",
                stats.dumpSequence, stats.historyEntries, stats.outgoingOpen, stats.incomingOpen,
                stats.connectsStarted, stats.movedToClosing, stats.accepted, stats.listenersOpened,
                stats.connectsFailed, stats.acceptsFailed, stats.open, stats.closing, stats.connecting,
                stats.listeners);
    // fputs prints the text as it is, so a percent sign in it is not read as a format.
    if (stats.dumpText != nullptr) std::fputs(stats.dumpText, stdout);
    return kOk;
}

// Each subcommand parses the full argument list with its own set of options. Shutdown follows
// whichever of the four was named, even after a usage error; an empty or unknown command returns
// before it.
int Net(const Arguments& args)
{
    if (args.empty()) return NetUsage();
    const std::string& what = args[0];
    int result;
    if (what == "connect") {
        Options options(args, 0, {"--timeout", "--send"});
        result = options.ok() ? NetConnect(options) : NetUsage();
    } else if (what == "listen") {
        Options options(args, 0, {});
        result = options.ok() ? NetListen(options) : NetUsage();
    } else if (what == "stress") {
        Options options(args, 0, {"--connections", "--bytes"}, {"--reuse-check"});
        result = options.ok() ? NetStress(options) : NetUsage();
    } else if (what == "stats") {
        Options options(args, 0, {});
        result = options.ok() ? NetStats(options) : NetUsage();
    } else {
        return NetUsage();
    }
    Conn::Shutdown();
    return result;
}

TOOL_GROUP("net", "the connection layer: listen, connect, stress and stats", Net);

}  // namespace
}  // namespace Toolframe
