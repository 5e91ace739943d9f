// A small request/reply channel over loopback TCP to the process that
// launched us.
//
// 1. Messages are the 52-byte CommBuf headers with an optional payload
//    (CommBuf.h). A sender may ask for a reply and either wait for it (a
//    reply buffer) or have a handler called when it arrives.
// 2. A request that expects a reply takes one of 100 pending slots and
//    carries the slot's number (1 to 100) as its id; every other message
//    that is not a reply takes the channel's counter (102, 103, ... and
//    after INT32_MAX again 101); a reply carries the id it answers.
// 3. One receive thread per connection reads the messages: a reply whose
//    id names a pending slot goes to its sender, everything else (a late
//    reply among them) to the message handler. Handlers run on the receive
//    thread without the channel's mutex held.
// 4. A slot expires 1,000 ms after its send by the monotonic clock. A
//    waiting sender answers 0 only when its reply arrived; an expiry, a
//    lost connection or a stop answers -1 with error kErrorNoReply.
// 5. Connect refuses a peer that belongs to another user before any byte
//    is sent (error kErrorConnect).
// 6. No signal handler is installed: sends pass MSG_NOSIGNAL.
// 7. The destructor stops the receive threads (shutting their sockets down
//    so that a blocked wait returns), waits for them and for any waiting
//    sender, and closes the sockets.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "CommChannel/CommBuf.h"
#include "Corvalde/Sys/Net.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::CommChannel {

// Last-error codes.
enum ErrorCode : int32_t {
    kErrorNone = 0,
    kErrorNoReply = 1,         // no reply in time, or the wait was cut short
    kErrorHandshake = 2,       // handshake failed, or the receive thread ended on an error
    kErrorSend = 3,            // sending failed
    kErrorNoMemory = 4,        // no memory for a payload
    kErrorNoSocket = 5,        // no socket to send to
    kErrorNoSlot = 6,          // no free pending slot
    kErrorConnect = 7,         // could not connect, or the peer is another user's
    kErrorNotInitialised = 8,  // no message handler
    kErrorNoHost = 9,          // no host name, or one too long
};

// Handlers get the message and the channel's context word. The result of
// a reply handler is not used.
using Handler = int32_t (*)(const CommMessage& message, void* context);

constexpr uint32_t kSlotCount = 100;
constexpr uint32_t kFirstCounterId = 101;
constexpr uint32_t kSlotTimeoutMilliseconds = 1000;
constexpr uint64_t kConnectTimeoutMicroseconds = 5000000;
constexpr uint64_t kReceiveTimeoutMicroseconds = 3000000;
constexpr uint32_t kHostNameLength = 99;

class CCommChannel {
public:
    explicit CCommChannel(bool client);
    virtual ~CCommChannel();
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Set before Connect.
    void SetMessageHandler(Handler handler, void* context);

    // Connects to host:port, checks that the peer is ours, does the
    // handshake and starts the receive thread, whose handle (one reference,
    // the caller's) goes to *thread. 0, or -1 with the last error.
    int32_t Connect(uint16_t port, const char* host, Thread::ThreadRecord** thread);

    // Sends the header (its byte order, flags and id are filled in here)
    // and, when header.nDataSize is nonzero, that many bytes of payload.
    // With a reply handler or a reply buffer the message asks for a reply;
    // with a reply buffer the call waits for it. socket -1 is the connected
    // socket. 0, or -1 with the last error.
    int32_t Send(CommBuf& header, const void* payload, Handler replyHandler, CommMessage* replyBuffer,
                 Net::Socket socket = Net::kNoSocket);

    int32_t GetLastError() const { return lastError_.load(); }
    // -1 once the connection is lost (or before it is made).
    Net::Socket GetConnectedSocket();
    // The user id the peer check found at the other end; -1 when none was
    // found or none was looked up.
    int64_t GetPeerUserId() const { return peerUserId_.load(); }
    uint32_t GetSlotsInUse();

    // Tests only: the user the peer must belong to (geteuid() by default),
    // and the counter behind the next non-reply id.
    void SetExpectedPeerUserForTesting(uint32_t uid) { expectedUser_ = uid; }
    void SetCounterForTesting(uint32_t counter);

private:
    enum class SlotEnd : uint8_t { kPending, kReply, kExpired, kStopped };
    struct PendingSlot {
        Handler replyHandler = nullptr;
        CommMessage* replyBuffer = nullptr;
        uint32_t requestId = 0;  // nonzero while a reply can still match
        bool taken = false;      // held until the sender is done with it
        Net::Socket socket = Net::kNoSocket;
        uint32_t sendTime = 0;  // monotonic milliseconds
        uint32_t timeout = 0;
        SlotEnd end = SlotEnd::kPending;
    };

    static uint32_t ReceiveThreadMain(void* parameter);
    void ReceiveLoop(Net::Socket socket);
    void EndConnection(Net::Socket socket, bool failed);
    void Dispatch(CommMessage& message);

    Net::Socket OpenSocket(const Net::Address& address);
    bool PeerIsOurs(Net::Socket socket);
    bool Handshake(Net::Socket socket);

    int32_t Fail(int32_t code);
    void Expire(uint32_t now);
    int32_t TakeSlot(uint32_t now);
    void ReleaseSlot(PendingSlot& slot);
    void EndSlot(PendingSlot& slot, SlotEnd end);
    uint32_t NextCounterId();

    const bool client_;

    Thread::Mutex mutex_;  // over everything below but the atomics
    std::condition_variable_any slotEnded_;
    std::array<PendingSlot, kSlotCount> slots_{};
    uint32_t nextSearch_ = 0;
    uint32_t slotsInUse_ = 0;
    uint32_t counter_ = kFirstCounterId;
    std::vector<Net::Socket, Memory::AllocSTL<Net::Socket>> connections_;
    Net::Socket connectedSocket_ = Net::kNoSocket;
    uint16_t port_ = 0;

    Handler messageHandler_ = nullptr;
    void* context_ = nullptr;
    uint32_t expectedUser_;

    std::atomic<int32_t> lastError_{kErrorNone};
    std::atomic<int64_t> peerUserId_{-1};
    std::atomic<int32_t> runningThreads_{0};
    std::atomic<int32_t> waitingSenders_{0};
    std::atomic<bool> stop_{false};
    // Per channel: a channel that shut down leaves later ones receiving.
    std::atomic<bool> abort_{false};
};

}  // namespace Corvalde::CommChannel
