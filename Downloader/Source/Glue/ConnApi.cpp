// The operations of the connection layer, called from any thread.
//
// 1. None blocks on the network. Work for the network thread (a queued
//    connect, a send that did not go out at once, a close, a listener) is
//    followed by a write to the layer's eventfd, so the thread never waits
//    out a time-out for it.
// 2. A connect takes its time-out and "start now" from its options, or
//    from the calling thread's defaults; the defaults are thread-local so
//    that one thread's settings never leak into another's connects.
// 3. The local address is read from the socket (getsockname) as soon as it
//    has one, never from the resolver's idea of this machine.
// 4. Send writes at once when the connection is open and nothing is
//    queued; the rest is queued as a copy. A send error drops the data and
//    marks the connection broken; the network thread closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ConnState.h"
#include "Corvalde/Sys/Time.h"
#include "Corvalde/Sys/Using.h"

namespace Corvalde::Net::Conn {
namespace Detail {
namespace {

constexpr const char* kModule = "Corvalde::Net::Conn";

// Registers the module with its dependencies; its shutdown runs at exit.
struct ModuleRegistration {
    // The member below is initialised before this body runs, so the GlobalUse already exists when
    // the three dependencies are added.
    ModuleRegistration()
    {
        Using::AddDependency(kModule, "Corvalde::Memory");
        Using::AddDependency(kModule, "Corvalde::File");
        Using::AddDependency(kModule, "Corvalde::Debug");
    }
    Using::GlobalUse use{kModule, [] { Shutdown(); }};
};
ModuleRegistration g_module;

// 0 means no deadline, so a thread that never calls SetConnectTimeout makes connects that wait as
// long as the system lets them.
thread_local uint32_t t_connectTimeout = 0;
// A depth rather than a flag, so that nested users can each add 1 and later take it back. Connect
// starts at once only while the sum is above 0.
thread_local int32_t t_immediateDepth = 0;

std::string AddressKey(const Address& address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address.addr[0], address.addr[1], address.addr[2],
                  address.addr[3], unsigned(ntohs(address.port)));
    return text;
}

bool IsIgnored(void* user)
{
    State& s = GetState();
    std::lock_guard lock(s.ignoreLock);
    return std::find(s.ignored.begin(), s.ignored.end(), user) != s.ignored.end();
}

// Connect calls this for its user value, and Listen for a new listener's non-null one. Without it,
// a value once passed to IgnoreOwner and then used again for a new owner would never get a
// callback.
void Unignore(void* user)
{
    State& s = GetState();
    std::lock_guard lock(s.ignoreLock);
    s.ignored.erase(std::remove(s.ignored.begin(), s.ignored.end(), user), s.ignored.end());
}

// Sends what it can without blocking; false on an error other than would-block.
bool SendNow(Socket socket, const uint8_t* data, std::size_t length, std::size_t& sent)
{
    sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return.
        // Without it the process would get SIGPIPE, which ends it by default.
        const ssize_t n = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer counts as success with sent below length, which tells the caller to
        // queue the remainder. Any other error, and a return of 0, gives false.
        return n < 0 && TranslateError(kCallSend) == kErrorWouldBlock;
    }
    return true;
}

}  // namespace

void Wake()
{
    const int fd = GetState().wakeFd;
    // The descriptor is -1 before Init and after Shutdown, so a wake outside the layer's life does
    // nothing.
    if (fd < 0) return;
    const uint64_t one = 1;
    // An eventfd adds up the values written until it is read, so several wakes may merge into one.
    // The result can be ignored: the descriptor does not block, and a write refused because the
    // counter is full means it is already readable.
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}

// The pointer to member lets one function raise any of the counters under the stats lock, as in
// CountStat(&State::accepted).
void CountStat(uint32_t State::*counter)
{
    State& s = GetState();
    std::lock_guard lock(s.statsLock);
    ++(s.*counter);
}

// Keeps one entry per address and port, the latest event winning. The history map and the age
// index must change together under the stats lock: each age key is the entry's time and order, and
// its value is the history key.
void RecordHistory(const Address& remote, uint32_t code)
{
    State& s = GetState();
    const std::string key = AddressKey(remote);
    const uint32_t now = Time::GetMilliseconds();
    std::lock_guard lock(s.statsLock);
    auto found = s.history.find(key);
    if (found != s.history.end()) {
        // The old age key has to go while the entry still holds the time and order it was built
        // from; they are overwritten below.
        s.historyByAge.erase({found->second.record.timeMs, found->second.order});
    } else if (s.history.size() >= kHistoryBound && !s.historyByAge.empty()) {
        // Only a new address can evict, since an update does not grow the map. The index sorts by
        // time and then order, so its first element is the entry to drop.
        auto oldest = s.historyByAge.begin();
        // The history key is a string stored inside the index element, so the element may be
        // erased only after this use.
        s.history.erase(oldest->second);
        s.historyByAge.erase(oldest);
    }
    HistoryEntry& entry = s.history[key];
    entry.record = {code, now};
    // The running number keeps age keys unique when several events fall in the same millisecond.
    entry.order = s.historyOrder++;
    s.historyByAge[{now, entry.order}] = key;
}

void Deliver(ConnRecord& record, Handle handle, uint32_t event, const uint8_t* data, uint32_t* length)
{
    // The ignore lock is held only inside IsIgnored, so the callback runs without it and may
    // itself call IgnoreOwner or Connect.
    if (record.callback == nullptr || IsIgnored(record.user)) return;
    record.callback(handle, &record.addresses, event, record.user, data, length);
}

// Does nothing when the socket is already gone, so it can be called repeatedly. Closing a connect
// that is still under way also takes it out of the in-progress count.
void CloseRecordSocket(ConnRecord& record)
{
    std::lock_guard send(GetState().sendLock);
    Socket socket = record.socket.load();
    if (socket == kNoSocket) return;
    record.socket = kNoSocket;
    CloseSocket(socket);
    EndInProgress(record);
}

void FreeBuffers(ConnRecord& record)
{
    std::lock_guard send(GetState().sendLock);
    record.sendQueue.clear();
    record.sendQueue.shrink_to_fit();
    record.queuedBytes = 0;
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity
    // in a record that stays in the table.
    std::vector<uint8_t>().swap(record.unconsumed);
}

void EndInProgress(ConnRecord& record)
{
    // The exchange lets just one caller see true, so the connect check and a close can both call
    // this and the count still drops once. A second decrement at 0 would wrap the unsigned
    // counter.
    if (record.countedInProgress.exchange(false)) --GetState().connectsInProgress;
}

void ReadLocalAddress(ConnRecord& record)
{
    const Socket socket = record.socket.load();
    if (socket == kNoSocket) return;
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    // On failure the local address keeps its earlier contents, because the record is written only
    // after this succeeds.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&sin), &length) != 0) return;
    Address& local = record.addresses.local;
    std::memset(&local, 0, sizeof local);
    local.length = uint8_t(sizeof local);
    local.family = kFamilyIPv4;
    // The port is copied as it is, in network byte order, so readers have to apply ntohs.
    std::memcpy(&local.port, &sin.sin_port, sizeof local.port);
    std::memcpy(local.addr, &sin.sin_addr, sizeof local.addr);
}

void StartConnect(ConnRecord& record, Handle handle, uint32_t nowMs)
{
    State& s = GetState();
    if (record.connectTimeout != 0) {
        // At 1000000 ms with a time-out of 15000 the deadline is 1015000. The sum may wrap past 32
        // bits and could even be 0, which is why a separate flag says whether a deadline exists.
        record.connectDeadline = nowMs + record.connectTimeout;
        record.hasDeadline = true;
    }
    // Counted before the attempt, so the connect is included while the call runs. Each outcome
    // other than "in progress" takes the count back below.
    record.countedInProgress = true;
    ++s.connectsInProgress;
    Address remote = record.addresses.remote;
    Socket socket = kNoSocket;
    // The call has three outcomes: true means connected, false with a socket means the connect is
    // still under way, and false without a socket means it failed.
    const bool connected = Net::Connect(remote, socket, s.receiveBufferSize.load(), s.sendBufferSize.load(), false);
    const bool inProgress = !connected && socket != kNoSocket;
    // Stored before the local address is read, because ReadLocalAddress takes the socket from the
    // record.
    record.socket = socket;
    // Linux binds the local end when the connect starts.
    ReadLocalAddress(record);
    if (inProgress) {
        record.state = kStateConnecting;
        return;
    }
    EndInProgress(record);
    if (connected) {
        // The state changes before the callback, so an owner that calls Send from its connected
        // event already finds the connection open.
        record.state = kStateOpen;
        RecordHistory(record.addresses.remote, kHistoryConnected);
        Deliver(record, handle, kEventConnected, nullptr, nullptr);
    } else {
        record.state = kStateConnectFailed;
        RecordHistory(record.addresses.remote, kHistoryFailed);
        CountStat(&State::connectsFailed);
        Deliver(record, handle, kEventConnectFailed, nullptr, nullptr);
    }
}

// The open list also holds queued and connecting records; readers such as GetStats and
// GetPendingBytes tell them apart by state.
void AppendOpen(Handle handle)
{
    State& s = GetState();
    std::lock_guard lists(s.listsLock);
    s.open.push_back(handle);
}

}  // namespace Detail

using namespace Detail;

bool Init()
{
    State& s = GetState();
    std::lock_guard init(s.initLock);
    if (s.stopping.load()) return false;
    // A repeated call succeeds without starting a second thread or resetting the counters.
    if (s.running.load()) return true;
    if (!Net::Startup()) return false;
    s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wakeFd < 0) return false;
    {
        std::lock_guard stats(s.statsLock);
        s.connectsStarted = s.movedToClosing = s.accepted = s.listenersOpened = s.connectsFailed =
            s.acceptsFailed = 0;
    }
    s.turns = 0;
    s.connectsInProgress = 0;
    // Dated 2000 ms back, well beyond the 250 ms spacing, so the first queued connect need not
    // wait for its turn.
    s.lastConnectStart = Time::GetMilliseconds() - 2000;
    s.stopFlag = false;
    // The flags and the table are set up before the thread exists, so it cannot see the values of
    // an earlier run. If the thread cannot be created, running is taken back.
    s.running = true;
    ResetTableForStart();
    if (!Thread::Create(NetworkThread, nullptr, &s.thread)) {
        s.running = false;
        ::close(s.wakeFd);
        s.wakeFd = -1;
        return false;
    }
    return true;
}

// Stops the thread first and takes its data apart afterwards. Join waits for the network thread,
// so a callback running on that thread must not call this.
bool Shutdown()
{
    State& s = GetState();
    std::lock_guard init(s.initLock);
    if (!s.running.load()) return true;
    if (s.stopping.exchange(true)) return false;
    // The flag must be set before the wake; otherwise the thread could wake, find no stop request
    // and block in poll again while Join waits.
    s.stopFlag = true;
    Wake();
    Thread::Join(s.thread);
    Thread::Release(s.thread);
    s.thread = nullptr;
    {
        // The thread has been joined by now, so nothing on its side still walks these lists.
        std::lock_guard lists(s.listsLock);
        s.open.clear();
        s.closing.clear();
        s.listening.clear();
        s.idle.clear();
    }
    s.running = false;
    RetireAllForShutdown();
    Net::Cleanup();
    ::close(s.wakeFd);
    s.wakeFd = -1;
    {
        std::lock_guard stats(s.statsLock);
        // Frees the dump text, so a dumpText pointer obtained from GetStats ends its life here.
        std::string().swap(s.dumpText);
    }
    // Cleared last; until then Init refuses to start the layer.
    s.stopping = false;
    return true;
}

// Fills in the record completely before starting or listing it, because either step can lead to a
// callback or to work by the network thread.
Handle Connect(const Address& remote, ConnCallback callback, void* user, const void* firstData,
               uint32_t firstLength, std::optional<ConnectOptions> options)
{
    uint32_t address;
    std::memcpy(&address, remote.addr, sizeof address);
    // Zero has the same bytes in either order, so the test needs no conversion.
    if (address == 0) return 0;
    // Options replace both thread defaults together. A caller that passes them only for startNow
    // must also give its time-out, as the thread's value is then not consulted.
    const ConnectOptions chosen = options.value_or(ConnectOptions{t_connectTimeout, t_immediateDepth > 0});
    const Handle handle = NewConn();
    ConnRecord* record = Lookup(handle);
    // Also covers a failed NewConn, whose handle 0 finds no record.
    if (record == nullptr) return 0;
    Unignore(user);

    CountStat(&State::connectsStarted);
    RecordHistory(remote, kHistoryStarted);
    record->callback = callback;
    record->user = user;
    if (firstData != nullptr && firstLength != 0) {
        // Queued before the connect can start, so this data is at the head. Send sees a queue that
        // is not empty and appends behind it.
        std::lock_guard send(GetState().sendLock);
        const auto* bytes = static_cast<const uint8_t*>(firstData);
        record->sendQueue.push_back({std::vector<uint8_t>(bytes, bytes + firstLength), 0});
        record->queuedBytes += firstLength;
    }
    record->addresses.remote = remote;
    // Length and family are set here, so the caller's address needs only its address bytes and
    // port.
    record->addresses.remote.length = uint8_t(sizeof(Address));
    record->addresses.remote.family = kFamilyIPv4;
    record->outgoing = true;
    record->connectTimeout = chosen.timeoutMs;

    if (chosen.startNow) {
        const uint32_t now = Time::GetMilliseconds();
        // An immediate start is not held back by the pacing, but it moves the time from which the
        // next queued connect is spaced.
        GetState().lastConnectStart = now;
        // A connected or failed callback may run inside this call, before the caller has the
        // handle. If it calls Close, that only sets flags, and the network thread acts on them
        // once the record is listed.
        StartConnect(*record, handle, now);
    } else {
        record->state = kStateQueued;
    }
    AppendOpen(handle);
    Release(record);
    Wake();
    return handle;
}

// With a null callback and user this switches an existing listener between active and idle;
// otherwise it creates one. The lists lock is held throughout, so two calls for the same port
// cannot both find it free.
bool Listen(uint16_t port, ConnCallback callback, void* user, bool active, bool reuseAddress)
{
    State& s = GetState();
    std::lock_guard lists(s.listsLock);
    if (!s.running.load()) return false;

    Handle found = 0;
    bool wasActive = false;
    // Removes the port's listener from the list it is found in, so each path below has to put it
    // back, move it to the other list or retire it.
    auto take = [&](std::deque<Handle>& list, bool listListening) {
        for (auto it = list.begin(); it != list.end() && found == 0; ++it) {
            ConnRecord* record = CurrentRecord(*it);
            if (record != nullptr && record->listenPort == port) {
                found = *it;
                wasActive = listListening;
                list.erase(it);
                return;
            }
        }
    };
    take(s.listening, true);
    if (found == 0) take(s.idle, false);

    if (found != 0) {
        // The port already has an owner. A call that brings its own callback or user value is
        // refused, and the listener goes back to its list unchanged.
        if (callback != nullptr || user != nullptr) {
            (wasActive ? s.listening : s.idle).push_back(found);
            return false;
        }
        // Already in the wanted state, so the call succeeds without touching the socket.
        if (wasActive == active) {
            (wasActive ? s.listening : s.idle).push_back(found);
            return true;
        }
    }

    Handle handle = found;
    if (handle == 0) {
        handle = NewConn();
        if (handle == 0) return false;
        if (user != nullptr) Unignore(user);
    }
    ConnRecord* record = Lookup(handle);
    if (found == 0) {
        record->listenPort = port;
        record->callback = callback;
        record->user = user;
        record->addresses.local.length = uint8_t(sizeof(Address));
        record->addresses.local.family = kFamilyIPv4;
        record->addresses.local.port = htons(port);
    }
    if (!active) {
        // Going idle closes the socket but keeps the record with its port, callback and user, so a
        // later call with active set can open it again.
        record->state = kStateIdleListener;
        CloseRecordSocket(*record);
    } else {
        Socket socket = kNoSocket;
        if (!Net::Listen(port, socket, reuseAddress, kListenBacklog, s.receiveBufferSize.load(),
                         s.sendBufferSize.load())) {
            Release(record);
            // This also applies to an idle listener that was being reactivated: it has left its
            // list and is now retired, so using the port again takes a call with a callback.
            Retire(handle);
            return false;
        }
        record->socket = socket;
        record->state = kStateListening;
        CountStat(&State::listenersOpened);
    }
    Release(record);
    (active ? s.listening : s.idle).push_back(handle);
    Wake();
    return true;
}

// Data for a stale handle is dropped without notice. For a connection that is not open yet it is
// queued in full.
void Send(Handle handle, const void* data, uint32_t length)
{
    ConnRecord* record = Lookup(handle);
    if (record == nullptr) return;
    if (data != nullptr && length != 0) {
        State& s = GetState();
        const auto* bytes = static_cast<const uint8_t*>(data);
        bool queued = false;
        {
            // The lock spans reading the socket, writing and queueing. That keeps the descriptor
            // from being closed in between and keeps the bytes of two senders from interleaving.
            std::lock_guard send(s.sendLock);
            std::size_t sent = 0;
            const Socket socket = record->socket.load();
            // The queue must be empty for a direct write; otherwise these bytes would overtake
            // older ones still waiting.
            if (record->state.load() == kStateOpen && record->sendQueue.empty() && socket != kNoSocket &&
                !record->broken.load()) {
                if (!SendNow(socket, bytes, length, sent)) {
                    record->broken = true;
                    // Marks everything as handled, so nothing is queued on a broken connection.
                    sent = length;
                }
            }
            // If the system takes 600 of 1000 bytes, the last 400 are copied and queuedBytes grows
            // by 400. The copy lets the caller reuse its buffer as soon as Send returns.
            if (sent < length && !record->broken.load()) {
                record->sendQueue.push_back({std::vector<uint8_t>(bytes + sent, bytes + length), 0});
                record->queuedBytes += length - sent;
                queued = true;
            }
        }
        if (queued || record->broken.load()) Wake();
    }
    Release(record);
}

void Close(Handle handle)
{
    ConnRecord* record = Lookup(handle);
    if (record == nullptr) return;
    // Set before the housekeeping flag, so a thread that reacts to that flag finds this request.
    record->closeRequested = true;
    GetState().housekeepingWanted = true;
    Release(record);
    Wake();
}

int64_t GetPendingBytes(Handle handle)
{
    State& s = GetState();
    if (handle != 0) {
        ConnRecord* record = Lookup(handle);
        if (record == nullptr) return -1;
        int64_t pending = 0;
        {
            std::lock_guard send(s.sendLock);
            // Bytes queued on a connect still under way are not reported; the result is 0 until
            // the connection opens.
            if (record->state.load() == kStateOpen) pending = int64_t(record->queuedBytes);
        }
        Release(record);
        return pending;
    }
    // Taken in the layer's order of lists, table, send. CurrentRecord takes no reference, so the
    // table lock stays held while the records are read.
    std::lock_guard lists(s.listsLock);
    std::lock_guard table(s.tableLock);
    std::lock_guard send(s.sendLock);
    int64_t total = 0;
    for (Handle h : s.open) {
        ConnRecord* record = CurrentRecord(h);
        if (record != nullptr && record->state.load() == kStateOpen) total += int64_t(record->queuedBytes);
    }
    return total;
}

void IgnoreOwner(void* user)
{
    State& s = GetState();
    std::lock_guard lock(s.ignoreLock);
    // A value is stored once however often it is ignored, and it stays until a new Connect or
    // Listen uses it again.
    if (std::find(s.ignored.begin(), s.ignored.end(), user) == s.ignored.end()) s.ignored.push_back(user);
}

bool GetStats(ConnStats& stats)
{
    State& s = GetState();
    std::lock_guard lists(s.listsLock);
    std::lock_guard table(s.tableLock);
    std::lock_guard lock(s.statsLock);
    if (!s.running.load()) return false;

    stats.historyEntries = uint32_t(s.history.size());
    stats.connectsStarted = s.connectsStarted;
    stats.movedToClosing = s.movedToClosing;
    stats.accepted = s.accepted;
    stats.listenersOpened = s.listenersOpened;
    stats.connectsFailed = s.connectsFailed;
    stats.acceptsFailed = s.acceptsFailed;
    // These four are counted afresh by the loop over the open list, so they must start at 0; the
    // caller's struct may hold old values.
    stats.outgoingOpen = stats.incomingOpen = stats.open = stats.connecting = 0;

    std::string listeners, connecting, closing, others;
    auto append = [](std::string& part, std::size_t limit, const char* line) {
        // Cuts the text at the limit, even within a line: with 1010 of 1024 characters used, a
        // 30-character line adds 14. The comparison keeps the unsigned subtraction from wrapping.
        const std::size_t room = part.size() < limit ? limit - part.size() : 0;
        part.append(line, std::min(room, std::strlen(line)));
    };
    auto recordLine = [](const ConnRecord& record, char* line, std::size_t size) {
        const uint32_t state = record.state.load();
        const bool hasSocket = record.socket.load() != kNoSocket;
        const char* kind = !hasSocket && state != kStateQueued && state != kStateConnecting ? "x"
                           : state == kStateQueued || state == kStateConnecting           ? "p"
                           : state == kStateOpen                                            ? "c"
                                                                                            : "?";
        const Address& remote = record.addresses.remote;
        std::snprintf(line, size, "[%s:%d] %d -> %d.%d.%d.%d:%d\n", kind, int(state),
                      int(ntohs(record.addresses.local.port)), remote.addr[0], remote.addr[1], remote.addr[2],
                      remote.addr[3], int(ntohs(remote.port)));
    };
    char line[96];
    for (Handle h : s.listening) {
        const ConnRecord* record = CurrentRecord(h);
        if (record == nullptr) continue;
        std::snprintf(line, sizeof line, "[%s:%d] %d.%d.%d.%d:%d\n", "L", int(record->state.load()), 0, 0, 0, 0,
                      int(record->listenPort));
        append(listeners, 1024, line);
    }
    for (Handle h : s.open) {
        const ConnRecord* record = CurrentRecord(h);
        if (record == nullptr) continue;
        const uint32_t state = record->state.load();
        recordLine(*record, line, sizeof line);
        if (state == kStateQueued || state == kStateConnecting) {
            ++stats.connecting;
            append(connecting, 1024, line);
        } else {
            // Any state other than queued or connecting counts as open here, including a failed
            // connect that is still in this list.
            ++stats.open;
            ++(record->outgoing ? stats.outgoingOpen : stats.incomingOpen);
            append(others, 4096, line);
        }
    }
    for (Handle h : s.closing) {
        const ConnRecord* record = CurrentRecord(h);
        if (record == nullptr) continue;
        recordLine(*record, line, sizeof line);
        append(closing, 4096, line);
    }
    // Counts handles in the list, so it can exceed the number of lines above, where stale handles
    // are skipped.
    stats.closing = uint32_t(s.closing.size());
    stats.listeners = uint32_t(s.listening.size());

    s.dumpText = listeners + connecting + closing + others;
    if (s.dumpText.empty()) {
        stats.dumpText = nullptr;
    } else {
        // The number rises only when there is text; otherwise the caller's dumpSequence is left as
        // it was.
        stats.dumpSequence = ++s.dumpSequence;
        stats.dumpText = s.dumpText.c_str();
    }
    return true;
}

// The address is taken as its bytes lie in memory, in network order, while the port comes in host
// order. The port is converted because AddressKey converts it back.
bool GetAddressHistory(uint32_t address, uint16_t port, uint32_t& code, uint32_t& timeMs)
{
    Address key{};
    std::memcpy(key.addr, &address, sizeof key.addr);
    key.port = htons(port);
    State& s = GetState();
    std::lock_guard lock(s.statsLock);
    auto found = s.history.find(AddressKey(key));
    if (found == s.history.end()) return false;
    code = found->second.record.code;
    timeMs = found->second.record.timeMs;
    return true;
}

void SetSocketBufferSizes(int32_t first, int32_t second)
{
    // Only sockets created afterwards use the new sizes; the values are read at each connect and
    // listen.
    GetState().receiveBufferSize = first;
    GetState().sendBufferSize = second;
}

void SetConnectTimeout(uint32_t milliseconds)
{
    t_connectTimeout = milliseconds;
}

void AdjustImmediateConnect(int32_t delta)
{
    // Each positive change needs a matching negative one on the same thread, or its later connects
    // keep starting at once.
    t_immediateDepth += delta;
}

bool GetRecordInfo(Handle handle, uint32_t& state, bool& hasSocket, AddressPair* addresses)
{
    ConnRecord* record = Lookup(handle);
    if (record == nullptr) return false;
    state = record->state.load();
    hasSocket = record->socket.load() != kNoSocket;
    // Without a socket the caller's address pair is left untouched, so hasSocket has to be checked
    // before reading it.
    if (addresses != nullptr && hasSocket) *addresses = record->addresses;
    Release(record);
    return true;
}

uint64_t GetTurnCountForTesting()
{
    return GetState().turns.load();
}

bool GetConnectTimeoutForTesting(Handle handle, uint32_t& timeoutMs)
{
    ConnRecord* record = Lookup(handle);
    if (record == nullptr) return false;
    timeoutMs = record->connectTimeout;
    Release(record);
    return true;
}

uint32_t GetConnectsInProgressForTesting()
{
    return GetState().connectsInProgress.load();
}

}  // namespace Corvalde::Net::Conn
