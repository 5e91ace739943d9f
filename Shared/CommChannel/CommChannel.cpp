/*
 * Runs both directions of a message channel over TCP sockets. Connect opens a socket, checks which
 * user owns the other end, exchanges one handshake header and then starts a receive thread for
 * that socket. Send writes frames from the caller's thread and, when a reply is wanted, parks the
 * request in a numbered slot; the receive thread matches incoming request ids to those slots and
 * otherwise calls the message handler. One mutex guards the slots, the connection list and the
 * connected socket, and a condition variable wakes senders that wait for a reply. A message
 * handler must be set before Connect.
 */
#include "CommChannel/CommChannel.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Time.h"
#include "Platform/LoopbackPeer.h"

namespace Corvalde::CommChannel {
namespace {

constexpr uint16_t kHandshakeCode = 0x7000;
constexpr uint32_t kConnectWindowMilliseconds = 5000;
constexpr uint32_t kConnectRetryMilliseconds = 500;
// Longest wait before the receive loop looks at the stop flags again, so an idle thread notices a
// stop within about half a second.
constexpr uint64_t kReceiveSliceMicroseconds = 500000;
constexpr uint32_t kStopCheckMilliseconds = 20;
constexpr const char* kLogFile = "Installer.log";

// Allocated by Connect and owned by the new thread once it starts; Connect frees it only when the
// thread could not be created.
struct ReceiveStart {
    CCommChannel* channel;
    Net::Socket socket;
};

const char* Describe(ReadStatus status)
{
    switch (status) {
        case ReadStatus::kMessage: return "message";
        case ReadStatus::kReadFailed: return "the connection closed or stalled";
        case ReadStatus::kBadHeaderLength: return "a header frame of the wrong length";
        case ReadStatus::kOversized: return "an oversized payload";
        case ReadStatus::kBadPayloadLength: return "a payload frame of the wrong length";
    }
    return "?";
}

}  // namespace

// The effective user is taken once, here; a later change of user in this process does not alter
// which peers are accepted.
CCommChannel::CCommChannel(bool client) : client_(client), expectedUser_(uint32_t(geteuid())) {}

// The flags are set under the mutex because waiting senders test stop_ under it, so none can miss
// the wake-up between its test and its wait. The mutex is then let go, since receive threads and
// senders need it to finish. Must not run on a receive thread, for instance from a handler: that
// thread would wait for its own count to drop.
CCommChannel::~CCommChannel()
{
    {
        std::lock_guard<Thread::Mutex> lock(mutex_);
        stop_.store(true);
        abort_.store(true);
        // A receive blocked in a wait returns once its socket is shut down.
        for (Net::Socket connection : connections_) shutdown(connection, SHUT_RDWR);
        slotEnded_.notify_all();
    }
    while (runningThreads_.load() > 0 || waitingSenders_.load() > 0) Thread::Sleep(kStopCheckMilliseconds);
    std::lock_guard<Thread::Mutex> lock(mutex_);
    connectedSocket_ = Net::kNoSocket;
    for (Net::Socket connection : connections_) Net::CloseSocket(connection);
    connections_.clear();
}

// The context is shared: reply handlers given to Send receive it too, not only the message
// handler.
void CCommChannel::SetMessageHandler(Handler handler, void* context)
{
    std::lock_guard<Thread::Mutex> lock(mutex_);
    messageHandler_ = handler;
    context_ = context;
}

Net::Socket CCommChannel::GetConnectedSocket()
{
    std::lock_guard<Thread::Mutex> lock(mutex_);
    return connectedSocket_;
}

uint32_t CCommChannel::GetSlotsInUse()
{
    std::lock_guard<Thread::Mutex> lock(mutex_);
    return slotsInUse_;
}

void CCommChannel::SetCounterForTesting(uint32_t counter)
{
    std::lock_guard<Thread::Mutex> lock(mutex_);
    counter_ = counter;
}

// Stores the code and returns -1, so callers can fail in one statement. Connect and Send do not
// reset the stored code on success, so it describes the latest failure, not the latest call.
int32_t CCommChannel::Fail(int32_t code)
{
    lastError_.store(code);
    return -1;
}

// ---------------------------------------------------------------------------
// Connecting

int32_t CCommChannel::Connect(uint16_t port, const char* host, Thread::ThreadRecord** thread)
{
    // Cleared first so that the caller never finds a stale record after a failure.
    if (thread != nullptr) *thread = nullptr;
    if (host == nullptr || std::strlen(host) > kHostNameLength) return Fail(kErrorNoHost);
    {
        std::lock_guard<Thread::Mutex> lock(mutex_);
        if (messageHandler_ == nullptr) return Fail(kErrorNotInitialised);
        port_ = port;
    }
    Net::Address address{};
    uint32_t count = 1;
    if (!Net::ResolveHostName(host, &address, count)) return Fail(kErrorConnect);
    address.length = uint8_t(sizeof address);
    address.family = Net::kFamilyIPv4;
    address.port = htons(port);

    Net::Socket socket = OpenSocket(address);
    if (socket == Net::kNoSocket) return Fail(kErrorConnect);
    if (!PeerIsOurs(socket)) {
        Net::CloseSocket(socket);
        return Fail(kErrorConnect);
    }
    if (!Handshake(socket)) {
        Net::CloseSocket(socket);
        // Handshake has already stored its own error code, either for the send or for the answer;
        // calling Fail here would overwrite it.
        return -1;
    }

    // Held until connectedSocket_ is set. A receive thread that fails at once blocks on this mutex
    // in EndConnection, so it clears connectedSocket_ after the assignment below and not before
    // it.
    std::lock_guard<Thread::Mutex> lock(mutex_);
    connections_.push_back(socket);
    // Counted before the thread exists, so the destructor cannot see zero while a thread is
    // starting.
    runningThreads_.fetch_add(1);
    ReceiveStart* start = new ReceiveStart{this, socket};
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::Create(&ReceiveThreadMain, start, &record, "CommChannel Receive")) {
        delete start;
        runningThreads_.fetch_sub(1);
        connections_.pop_back();
        Net::CloseSocket(socket);
        return Fail(kErrorHandshake);
    }
    connectedSocket_ = socket;
    if (thread != nullptr)
        *thread = record;
    else
        Thread::Release(record);
    return 0;
}

// A failed attempt is made again every half second until five seconds have
// passed since the first.
Net::Socket CCommChannel::OpenSocket(const Net::Address& address)
{
    const uint32_t start = Time::GetMilliseconds();
    for (;;) {
        Net::Address target = address;
        Net::Socket socket = Net::kNoSocket;
        if (Net::Connect(target, socket, -1, -1, false)) return socket;
        if (socket != Net::kNoSocket) {
            // A socket handed back despite the failure gets a limited time to become writable
            // before the attempt is given up.
            Net::Socket list[2] = {socket, Net::kNoSocket};
            if (Net::Select(nullptr, list, kConnectTimeoutMicroseconds) &&
                Net::GetPendingError(socket, Net::kWritable) == 1)
                return socket;
            Net::CloseSocket(socket);
        }
        // Tested after an attempt, so at least one is made. With attempts that fail instantly they
        // fall at about 0, 500, up to 5000 ms, and the last one ends the loop. Unsigned
        // subtraction keeps the elapsed time right when the millisecond counter wraps.
        if (stop_.load() || Time::GetMilliseconds() - start >= kConnectWindowMilliseconds) return Net::kNoSocket;
        Thread::Sleep(kConnectRetryMilliseconds);
    }
}

// Whoever listens on the port could read our status and cancel the run:
// only a socket of our own user is spoken to.
bool CCommChannel::PeerIsOurs(Net::Socket socket)
{
    uint32_t owner = 0;
    const bool found = Platform::FindLoopbackPeerUser(socket, owner);
    // -1 records that no owner was found, which is refused just like a foreign user.
    peerUserId_.store(found ? int64_t(owner) : -1);
    if (found && owner == expectedUser_) return true;
    Log::Printf(0, kLogFile, "CommChannel: refused the peer on port %u: it belongs to user %lld, not to user %u\n",
                unsigned(port_), found ? static_cast<long long>(owner) : -1LL, expectedUser_);
    return false;
}

// Reads the answer directly, without a slot, which works only because the receive thread for this
// socket has not started yet. The answer must be a bare header whose low 16 code bits are 0.
bool CCommChannel::Handshake(Net::Socket socket)
{
    CommBuf hello{};
    hello.code = kHandshakeCode;
    if (!SendFrame(socket, &hello, kHeaderSize, nullptr)) {
        Fail(kErrorSend);
        return false;
    }
    CommBuf answer{};
    SocketSource source(socket, &abort_, kReceiveTimeoutMicroseconds);
    if (!ReadExactFrame(source, &answer, kHeaderSize) || CodeOf(answer) != 0) {
        Fail(kErrorHandshake);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pending slots

void CCommChannel::ReleaseSlot(PendingSlot& slot)
{
    if (!slot.taken) return;
    slot = PendingSlot{};
    --slotsInUse_;
}

// A slot with a waiting sender stays taken until the sender has read how
// it ended; any other slot is free at once.
void CCommChannel::EndSlot(PendingSlot& slot, SlotEnd end)
{
    if (slot.replyBuffer == nullptr) {
        ReleaseSlot(slot);
        return;
    }
    // Id 0 matches no slot in Dispatch, so a late reply cannot write to a buffer whose sender is
    // about to return.
    slot.requestId = 0;
    slot.end = end;
    slotEnded_.notify_all();
}

void CCommChannel::Expire(uint32_t now)
{
    // The unsigned difference survives a wrap of the clock: sent at 0xFFFFFFF0 and checked at 0x10
    // gives an age of 32 ms.
    for (PendingSlot& slot : slots_)
        if (slot.taken && slot.end == SlotEnd::kPending && now - slot.sendTime > slot.timeout)
            EndSlot(slot, SlotEnd::kExpired);
}

// Searches round from the slot after the last one taken, so a freed id is reused as late as
// possible and a late reply is less likely to meet a new request. Returns -1 when all slots stay
// taken; expired slots with a waiting sender are not free until that sender has run.
int32_t CCommChannel::TakeSlot(uint32_t now)
{
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            const uint32_t index = (nextSearch_ + i) % kSlotCount;
            if (slots_[index].taken) continue;
            nextSearch_ = (index + 1) % kSlotCount;
            ++slotsInUse_;
            slots_[index].taken = true;
            return int32_t(index);
        }
        Expire(now);
    }
    return -1;
}

uint32_t CCommChannel::NextCounterId()
{
    // Ids stay at or below 2147483647; the one after that is kFirstCounterId.
    counter_ = counter_ >= uint32_t(INT32_MAX) ? kFirstCounterId : counter_ + 1;
    return counter_;
}

// ---------------------------------------------------------------------------
// Sending

int32_t CCommChannel::Send(CommBuf& header, const void* payload, Handler replyHandler, CommMessage* replyBuffer,
                           Net::Socket socket)
{
    // Declared before the lock, so that the count drops only once the
    // mutex is free again: the destructor waits for it.
    struct Waiting {
        std::atomic<int32_t>& count;
        explicit Waiting(std::atomic<int32_t>& c) : count(c) { count.fetch_add(1); }
        ~Waiting() { count.fetch_sub(1); }
    } waiting(waitingSenders_);
    // Held while both frames go out, so messages of different senders cannot interleave and
    // EndConnection cannot close the socket midway. A quick reply also waits in Dispatch until
    // this sender starts waiting or returns.
    std::unique_lock<Thread::Mutex> lock(mutex_);
    const uint32_t now = Time::GetMilliseconds();
    Expire(now);
    header.bigEndian = std::endian::native == std::endian::big ? 1 : 0;
    header.zero1 = 0;
    header.zero2 = 0;
    header.payloadWord = 0;
    // A payload of 10,485,759 bytes passes and one of 10,485,760 is refused, before a slot is
    // taken or a byte is sent.
    if (header.nDataSize >= kMaxDataSize || (header.nDataSize > 0 && payload == nullptr)) return Fail(kErrorSend);
    if (socket == Net::kNoSocket && client_) socket = connectedSocket_;
    if (socket == Net::kNoSocket || stop_.load()) return Fail(kErrorNoSocket);

    PendingSlot* slot = nullptr;
    if (replyHandler != nullptr || replyBuffer != nullptr) {
        const int32_t index = TakeSlot(now);
        if (index < 0) return Fail(kErrorNoSlot);
        slot = &slots_[std::size_t(index)];
        slot->replyHandler = replyHandler;
        slot->replyBuffer = replyBuffer;
        // Ids are the index plus one, so slot 0 answers to id 1 and id 0 stays free to mean no
        // slot.
        slot->requestId = uint32_t(index) + 1;
        slot->socket = socket;
        slot->sendTime = now;
        slot->timeout = kSlotTimeoutMilliseconds;
        slot->end = SlotEnd::kPending;
        if (replyBuffer != nullptr) *replyBuffer = CommMessage{};
        header.flags |= kFlagExpectsReply;
        header.requestId = slot->requestId;
    } else if ((header.flags & kFlagIsReply) == 0) {
        header.requestId = NextCounterId();
    }

    bool partial = false;
    bool sent = SendFrame(socket, &header, kHeaderSize, &partial);
    if (sent && header.nDataSize > 0) {
        sent = SendFrame(socket, payload, header.nDataSize, nullptr);
        // The header is already out, so any payload failure leaves half a message, even if no
        // payload byte was sent.
        partial = !sent;
    }
    if (!sent) {
        if (slot != nullptr) ReleaseSlot(*slot);
        // Half a message leaves the stream out of step: the receive thread
        // ends the connection once it is shut down.
        if (partial) shutdown(socket, SHUT_RDWR);
        return Fail(kErrorSend);
    }
    if (replyBuffer == nullptr) return 0;

    for (;;) {
        // Tested before the time-out, so a reply that arrived just before the sender woke still
        // counts.
        if (slot->end == SlotEnd::kReply) {
            ReleaseSlot(*slot);
            return 0;
        }
        const uint32_t age = Time::GetMilliseconds() - slot->sendTime;
        if (slot->end != SlotEnd::kPending || stop_.load() || age > slot->timeout) {
            ReleaseSlot(*slot);
            return Fail(kErrorNoReply);
        }
        // The extra millisecond carries the age past the limit, as the test above is a strict one.
        // With a time-out of 1000 and an age of 400 it waits 601, and 1001 > 1000 ends the loop.
        // Wake-ups meant for other senders merely repeat the tests.
        slotEnded_.wait_for(lock, std::chrono::milliseconds(slot->timeout - age + 1));
    }
}

// ---------------------------------------------------------------------------
// Receiving

uint32_t CCommChannel::ReceiveThreadMain(void* parameter)
{
    const ReceiveStart start = *static_cast<ReceiveStart*>(parameter);
    delete static_cast<ReceiveStart*>(parameter);
    start.channel->ReceiveLoop(start.socket);
    return 0;
}

void CCommChannel::ReceiveLoop(Net::Socket socket)
{
    SocketSource source(socket, &abort_, kReceiveTimeoutMicroseconds);
    bool failed = false;
    while (!stop_.load() && !abort_.load()) {
        Net::Socket list[2] = {socket, Net::kNoSocket};
        if (!Net::Select(list, nullptr, kReceiveSliceMicroseconds)) continue;
        CommMessage message;
        const ReadStatus status = ReadMessage(source, message);
        if (status != ReadStatus::kMessage) {
            // A read cut short by a stop is expected, so it is neither logged nor stored as an
            // error.
            failed = !stop_.load() && !abort_.load();
            if (failed) Log::Printf(0, kLogFile, "CommChannel: ended the connection on port %u: %s\n", unsigned(port_),
                                    Describe(status));
            break;
        }
        Dispatch(message);
    }
    EndConnection(socket, failed);
}

void CCommChannel::EndConnection(Net::Socket socket, bool failed)
{
    {
        std::lock_guard<Thread::Mutex> lock(mutex_);
        for (std::size_t i = 0; i < connections_.size(); ++i)
            if (connections_[i] == socket) {
                // Removed from the list and closed under one lock, so the destructor cannot shut
                // down or close a descriptor number that has since been reused.
                connections_.erase(connections_.begin() + std::ptrdiff_t(i));
                break;
            }
        if (client_ && connectedSocket_ == socket) connectedSocket_ = Net::kNoSocket;
        // Nothing can answer the requests still waiting on this socket.
        for (PendingSlot& slot : slots_)
            if (slot.taken && slot.end == SlotEnd::kPending && slot.socket == socket) EndSlot(slot, SlotEnd::kStopped);
        Net::CloseSocket(socket);
        if (failed) lastError_.store(kErrorHandshake);
    }
    // The last touch of the channel: the destructor may free it after this.
    runningThreads_.fetch_sub(1);
}

// Matches on the request id: id 3 looks at slots_[2], and only while that slot is pending.
// Handlers run on the receive thread with the mutex released, so they may call Send. A handler
// that waits there for a reply on the same connection blocks the only thread that could read it,
// and gets kErrorNoReply.
void CCommChannel::Dispatch(CommMessage& message)
{
    Handler replyHandler = nullptr;
    bool toSender = false;
    {
        std::lock_guard<Thread::Mutex> lock(mutex_);
        const uint32_t id = message.header.requestId;
        if (id >= 1 && id <= kSlotCount) {
            PendingSlot& slot = slots_[id - 1];
            if (slot.taken && slot.end == SlotEnd::kPending && slot.requestId == id) {
                toSender = true;
                replyHandler = slot.replyHandler;
                if (slot.replyBuffer != nullptr) {
                    // The payload now belongs to the waiting sender.
                    slot.replyBuffer->header = message.header;
                    slot.replyBuffer->payload = std::move(message.payload);
                    message.payload = Payload();
                    EndSlot(slot, SlotEnd::kReply);
                } else {
                    ReleaseSlot(slot);
                }
            }
        }
    }
    // A reply whose sender gave up is the message handler's, like any
    // message that names no pending slot.
    if (toSender) {
        // When the sender gave both a buffer and a handler, the handler sees the header but an
        // empty payload, as the payload was moved to the buffer.
        if (replyHandler != nullptr) replyHandler(message, context_);
    } else if (messageHandler_ != nullptr) {
        messageHandler_(message, context_);
    }
}

}  // namespace Corvalde::CommChannel
