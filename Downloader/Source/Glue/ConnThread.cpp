// The network thread: housekeeping, accept and I/O passes, then one wait.
//
// 1. The thread blocks in one poll over every open socket (writable only
//    while its send queue is not empty or its connect is in progress), the
//    active listeners and the layer's eventfd. The time-out is the time
//    until the housekeeping pass (every 100 ms), the next paced connect or
//    the nearest connect deadline.
// 2. A readable connection is read 64 KiB per recv until it would block or
//    256 KiB were taken this turn; each recv is one data delivery, behind
//    the bytes the owner left unconsumed last time. A writable one is
//    flushed the same way. At most 32 ready connections and 16 listeners
//    are served per turn, round-robin, so one fast peer cannot starve the
//    rest.
// 3. Housekeeping sweeps the open list into the closing list, closes
//    sockets, tells owners of closes (one per pass) and retires slots after
//    their linger. It runs again at once while it has work left, and at
//    once when a close was requested.
// 4. Queued connects start one per turn, 250 ms apart, at most 40 in
//    progress.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ConnState.h"
#include "Corvalde/Sys/Time.h"

namespace Corvalde::Net::Conn::Detail {
namespace {

bool Passed(uint32_t now, uint32_t deadline)
{
    return int32_t(now - deadline) >= 0;
}

// A connect deadline has passed once its millisecond is over, so that a
// time-out never ends early on a clock that truncates.
bool DeadlinePassed(uint32_t now, uint32_t deadline)
{
    return int32_t(now - deadline) > 0;
}

struct Candidate {
    ConnRecord* record;
    Handle handle;
    Socket socket;
    bool listener;
    uint32_t ready;
};

struct Accepted {
    ConnCallback callback;
    void* user;
    Socket socket;
    Address remote;
};

// Is the candidate still what the wait saw? Another thread may idle a
// listener (closing its socket) meanwhile.
bool StillCurrent(const Candidate& c)
{
    std::lock_guard table(GetState().tableLock);
    return c.record->handle.load() == c.handle && c.record->socket.load() == c.socket;
}

void FailConnect(ConnRecord& record, Handle handle)
{
    RecordHistory(record.addresses.remote, kHistoryFailed);
    CloseRecordSocket(record);
    Deliver(record, handle, kEventConnectFailed, nullptr, nullptr);
    record.state = kStateConnectFailed;
    CountStat(&State::connectsFailed);
}

// Sends queued buffers until the socket would block or the turn's budget
// is spent. An error closes the socket.
void Flush(ConnRecord& record)
{
    State& s = GetState();
    std::lock_guard send(s.sendLock);
    uint32_t budget = kTurnBudget;
    while (!record.sendQueue.empty() && budget > 0) {
        const Socket socket = record.socket.load();
        if (socket == kNoSocket) return;
        SendBuffer& front = record.sendQueue.front();
        const std::size_t left = std::min<std::size_t>(front.bytes.size() - front.offset, budget);
        const ssize_t n = ::send(socket, front.bytes.data() + front.offset, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (TranslateError(kCallSend) != kErrorWouldBlock) {
                CloseRecordSocket(record);
                s.housekeepingWanted = true;
            }
            return;
        }
        front.offset += std::size_t(n);
        record.queuedBytes -= uint64_t(n);
        budget -= uint32_t(n);
        if (front.offset == front.bytes.size()) record.sendQueue.pop_front();
    }
    if (record.sendQueue.empty()) record.sendQueue.shrink_to_fit();
}

void ConnectCheck(ConnRecord& record, Handle handle, uint32_t readiness, uint32_t now)
{
    const Socket socket = record.socket.load();
    if (socket == kNoSocket) return;
    const int32_t result = GetPendingError(socket, readiness);
    if (result == 0) {
        if (record.hasDeadline && DeadlinePassed(now, record.connectDeadline)) FailConnect(record, handle);
        return;
    }
    if (result < 0) {
        FailConnect(record, handle);
        return;
    }
    record.state = kStateOpen;
    ReadLocalAddress(record);
    RecordHistory(record.addresses.remote, kHistoryConnected);
    EndInProgress(record);
    Deliver(record, handle, kEventConnected, nullptr, nullptr);
    // Data queued before the connect completed goes out right behind event 1.
    Flush(record);
}

void Receive(ConnRecord& record, Handle handle, std::vector<uint8_t>& buffer)
{
    uint32_t taken = 0;
    while (taken < kTurnBudget && !record.closeRequested.load()) {
        const Socket socket = record.socket.load();
        if (socket == kNoSocket) return;
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && TranslateError(kCallReceive) == kErrorWouldBlock) return;
        if (n <= 0) {
            CloseRecordSocket(record);
            GetState().housekeepingWanted = true;
            return;
        }
        taken += uint32_t(n);

        const uint8_t* data = buffer.data();
        uint32_t offered = uint32_t(n);
        if (!record.unconsumed.empty()) {
            record.unconsumed.insert(record.unconsumed.end(), buffer.data(), buffer.data() + n);
            data = record.unconsumed.data();
            offered = uint32_t(record.unconsumed.size());
        }
        uint32_t length = offered;
        Deliver(record, handle, kEventData, data, &length);
        const uint32_t consumed = std::min(length, offered);
        if (consumed == offered) {
            record.unconsumed.clear();
        } else if (data == record.unconsumed.data()) {
            record.unconsumed.erase(record.unconsumed.begin(), record.unconsumed.begin() + consumed);
        } else {
            record.unconsumed.assign(buffer.data() + consumed, buffer.data() + n);
        }
    }
}

// Sweeps the open list and runs the closing list; true when it should run
// again at once.
bool Housekeeping(uint32_t now)
{
    State& s = GetState();
    uint32_t moved = 0;
    ConnRecord* notice = nullptr;
    Handle noticeHandle = 0;
    {
        std::lock_guard lists(s.listsLock);
        std::lock_guard table(s.tableLock);
        std::deque<Handle> kept;
        for (Handle h : s.open) {
            ConnRecord* record = CurrentRecord(h);
            if (record == nullptr) continue;
            if (record->broken.load()) CloseRecordSocket(*record);
            const uint32_t state = record->state.load();
            const bool noSocket = record->socket.load() == kNoSocket;
            if ((noSocket && state != kStateQueued) || state == kStateConnectFailed || state == kStateClosing ||
                state == kStateClosed) {
                s.closing.push_back(h);
                ++moved;
            } else if (record->closeRequested.load()) {
                record->state = kStateClosing;
                s.closing.push_back(h);
                ++moved;
            } else {
                kept.push_back(h);
            }
        }
        s.open.swap(kept);

        for (auto it = s.closing.begin(); it != s.closing.end();) {
            ConnRecord* record = CurrentRecord(*it);
            if (record == nullptr) {
                it = s.closing.erase(it);
                continue;
            }
            if (record->references.load() > 0) {
                ++it;
                continue;
            }
            CloseRecordSocket(*record);
            uint32_t state = record->state.load();
            if (state == kStateConnectFailed) {
                record->state = kStateClosed;
            } else if (state != kStateClosed && state != kStateLingering) {
                record->state = state = kStateClosing;
            }
            if (state == kStateClosing) {
                notice = record;
                noticeHandle = *it;
                break;
            }
            if (state == kStateClosed) {
                record->state = kStateLingering;
                record->lingerDeadline = now + kLingerMs;
            } else if (state == kStateLingering && Passed(now, record->lingerDeadline)) {
                FreeBuffers(*record);
                Retire(*it);
                it = s.closing.erase(it);
                continue;
            }
            ++it;
        }
    }
    if (moved != 0) {
        std::lock_guard stats(s.statsLock);
        s.movedToClosing += moved;
    }
    if (notice != nullptr) {
        Deliver(*notice, noticeHandle, kEventClosed, nullptr, nullptr);
        notice->state = kStateClosed;
    }
    return moved != 0 || notice != nullptr;
}

void AcceptFrom(const Candidate& listener, std::vector<Accepted>& accepted)
{
    State& s = GetState();
    if (!StillCurrent(listener) || listener.record->state.load() != kStateListening) return;
    for (uint32_t i = 0; i < kListenersPerTurn; ++i) {
        Socket socket = kNoSocket;
        Address remote{};
        if (!Accept(listener.socket, socket, remote)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) CountStat(&State::acceptsFailed);
            return;
        }
        remote.length = uint8_t(sizeof remote);
        accepted.push_back({listener.record->callback, listener.record->user, socket, remote});
        RecordHistory(remote, kHistoryAccepted);
    }
    (void)s;
}

void SetUpAccepted(std::vector<Accepted>& accepted)
{
    for (Accepted& a : accepted) {
        const Handle handle = NewConn();
        ConnRecord* record = Lookup(handle);
        if (record == nullptr) {
            CloseSocket(a.socket);
            CountStat(&State::acceptsFailed);
            continue;
        }
        record->callback = a.callback;
        record->user = a.user;
        record->addresses.remote = a.remote;
        record->socket = a.socket;
        ReadLocalAddress(*record);
        SetNonBlocking(a.socket);
        record->state = kStateOpen;
        CountStat(&State::accepted);
        Deliver(*record, handle, kEventConnected, nullptr, nullptr);
        AppendOpen(handle);
        Release(record);
    }
    accepted.clear();
}

// Under the lists and table locks: gathers what the wait watches, applies
// the connect pacing and finds passed deadlines. Returns the milliseconds
// until the next timed event.
uint32_t Gather(uint32_t now, std::vector<Candidate>& candidates, std::vector<Candidate>& expired, Handle& chosen,
                uint32_t waitMs)
{
    State& s = GetState();
    std::lock_guard lists(s.listsLock);
    std::lock_guard table(s.tableLock);
    for (Handle h : s.listening) {
        ConnRecord* record = CurrentRecord(h);
        if (record != nullptr && record->state.load() == kStateListening && record->socket.load() != kNoSocket)
            candidates.push_back({record, h, record->socket.load(), true, 0});
    }
    bool queued = false;
    uint32_t last = s.lastConnectStart.load();
    for (Handle h : s.open) {
        ConnRecord* record = CurrentRecord(h);
        if (record == nullptr) continue;
        const uint32_t state = record->state.load();
        const Socket socket = record->socket.load();
        if (state == kStateQueued) {
            if (int32_t(last - now) > 0 || now - last > 1000) last = now - kConnectSpacingMs;
            if (chosen == 0 && now - last >= kConnectSpacingMs) {
                last = now;
                if (s.connectsInProgress.load() < kMaxInProgress) {
                    chosen = h;
                    continue;
                }
            }
            queued = true;
        } else if ((state == kStateConnecting || state == kStateOpen) && socket != kNoSocket) {
            if (state == kStateConnecting && record->hasDeadline) {
                if (DeadlinePassed(now, record->connectDeadline)) {
                    expired.push_back({record, h, socket, false, 0});
                    continue;
                }
                waitMs = std::min(waitMs, record->connectDeadline - now + 1);
            }
            candidates.push_back({record, h, socket, false, 0});
        }
    }
    s.lastConnectStart = last;
    if (queued) waitMs = std::min(waitMs, last + kConnectSpacingMs - now);
    return waitMs;
}

}  // namespace

uint32_t NetworkThread(void*)
{
    State& s = GetState();
    std::vector<uint8_t> buffer(kReceiveChunk);
    std::vector<Candidate> candidates, expired, ready;
    std::vector<Accepted> accepted;
    std::vector<Socket> readList, writeList;
    std::vector<uint32_t> readIndex, writeIndex;
    uint32_t lastHousekeeping = Time::GetMilliseconds() - kHousekeepingMs;
    uint32_t listenerCursor = 0, connCursor = 0;
    bool again = false;

    while (!s.stopFlag.load()) {
        ++s.turns;
        uint32_t now = Time::GetMilliseconds();
        if (again || s.housekeepingWanted.exchange(false) || now - lastHousekeeping >= kHousekeepingMs) {
            again = Housekeeping(now);
            lastHousekeeping = now;
        }

        // Accept and I/O over what the last wait found ready.
        uint32_t listenersServed = 0, connsServed = 0;
        const std::size_t readyCount = ready.size();
        for (std::size_t i = 0; i < readyCount; ++i) {
            const Candidate& c = ready[(listenerCursor + i) % readyCount];
            if (!c.listener || listenersServed == kListenersPerTurn) continue;
            ++listenersServed;
            AcceptFrom(c, accepted);
        }
        for (std::size_t i = 0; i < readyCount; ++i) {
            const Candidate& c = ready[(connCursor + i) % readyCount];
            if (c.listener || connsServed == kReadyPerTurn) continue;
            ++connsServed;
            if (!StillCurrent(c)) continue;
            if (c.record->state.load() == kStateConnecting) {
                ConnectCheck(*c.record, c.handle, c.ready, now);
                continue;
            }
            if (c.record->state.load() != kStateOpen) continue;
            if (c.ready & kReadable) Receive(*c.record, c.handle, buffer);
            if (c.ready & kWritable) Flush(*c.record);
        }
        listenerCursor += listenersServed;
        connCursor += connsServed;
        SetUpAccepted(accepted);

        // Pacing, deadlines and the next wait.
        candidates.clear();
        expired.clear();
        Handle chosen = 0;
        now = Time::GetMilliseconds();
        const uint32_t sinceHousekeeping = now - lastHousekeeping;
        uint32_t waitMs = sinceHousekeeping >= kHousekeepingMs ? 0 : kHousekeepingMs - sinceHousekeeping;
        waitMs = Gather(now, candidates, expired, chosen, waitMs);
        for (const Candidate& c : expired) ConnectCheck(*c.record, c.handle, 0, now);
        if (chosen != 0) {
            ConnRecord* record = Lookup(chosen);
            if (record != nullptr && record->state.load() == kStateQueued) StartConnect(*record, chosen, now);
            Release(record);
            waitMs = 0;
        }
        if (again || !expired.empty() || s.housekeepingWanted.load() || connsServed == kReadyPerTurn) waitMs = 0;

        readList.assign(1, s.wakeFd);
        readIndex.assign(1, UINT32_MAX);
        writeList.clear();
        writeIndex.clear();
        {
            std::lock_guard send(s.sendLock);
            for (uint32_t i = 0; i < candidates.size(); ++i) {
                const Candidate& c = candidates[i];
                const uint32_t state = c.record->state.load();
                if (c.listener || state == kStateOpen) {
                    readList.push_back(c.socket);
                    readIndex.push_back(i);
                }
                if (!c.listener && (state == kStateConnecting || !c.record->sendQueue.empty())) {
                    writeList.push_back(c.socket);
                    writeIndex.push_back(i);
                }
            }
        }
        const std::vector<Socket> readAll = readList, writeAll = writeList;
        readList.push_back(kNoSocket);
        writeList.push_back(kNoSocket);
        ready.clear();
        if (!Select(readList.data(), writeList.data(), uint64_t(waitMs) * 1000)) continue;

        // The lists now hold their ready sockets in order; match them back.
        auto mark = [&](const std::vector<Socket>& all, const std::vector<Socket>& list,
                        const std::vector<uint32_t>& index, uint32_t bit) {
            std::size_t k = 0;
            for (std::size_t i = 0; i < all.size() && list[k] != kNoSocket; ++i) {
                if (all[i] != list[k]) continue;
                ++k;
                if (index[i] == UINT32_MAX) {
                    uint64_t value;
                    ssize_t ignored = ::read(s.wakeFd, &value, sizeof value);
                    (void)ignored;
                } else {
                    candidates[index[i]].ready |= bit;
                }
            }
        };
        mark(readAll, readList, readIndex, kReadable);
        mark(writeAll, writeList, writeIndex, kWritable);
        for (const Candidate& c : candidates)
            if (c.ready != 0) ready.push_back(c);
    }
    return 0;
}

}  // namespace Corvalde::Net::Conn::Detail
