// The connection layer: every TCP socket of the downloader behind 32-bit
// handles, served by one network thread per process.
//
// 1. Callers hold handles, never sockets. A handle is the slot index (low
//    16 bits) and the slot's generation (high 16 bits); retiring a slot
//    bumps the generation, so an old handle finds nothing and every
//    operation on it does nothing.
// 2. Records live in chunks of 64 that never move: a pointer taken through
//    Lookup stays valid while the table grows, and growing never waits.
// 3. The network thread blocks in one poll over every socket, the
//    listeners and the layer's eventfd; operations that queue work write
//    the eventfd. It delivers connects, accepts, data and closes through
//    the owners' callbacks, never under the layer's locks.
// 4. Outgoing connects queued without "start now" are paced: one start per
//    turn, 250 ms apart, at most 40 in progress.
// 5. A closed connection lingers 5 s before its slot is reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "Corvalde/Sys/Net.h"

namespace Corvalde::Net::Conn {

using Handle = uint32_t;

constexpr uint32_t kEventConnected = 1;
constexpr uint32_t kEventClosed = 2;
constexpr uint32_t kEventConnectFailed = 3;
constexpr uint32_t kEventData = 4;

// The remote then the local socket address, as handed to callbacks.
struct AddressPair {
    Address remote;
    Address local;
};
static_assert(sizeof(AddressPair) == 32);

// For event 4, *length is in: the bytes available, out: the bytes the
// owner consumed (unchanged means all). Null data and length otherwise.
using ConnCallback = void (*)(Handle handle, const AddressPair* addresses, uint32_t event, void* user,
                              const uint8_t* data, uint32_t* length);

enum ConnState : uint32_t {
    kStateNew = 1,
    kStateQueued = 3,
    kStateConnecting = 4,
    kStateOpen = 5,
    kStateListening = 6,
    kStateIdleListener = 7,
    kStateConnectFailed = 8,
    kStateClosing = 9,
    kStateClosed = 10,
    kStateLingering = 11,
};

// Address history codes.
constexpr uint32_t kHistoryStarted = 1;
constexpr uint32_t kHistoryFailed = 2;
constexpr uint32_t kHistoryConnected = 3;
constexpr uint32_t kHistoryAccepted = 4;

struct ConnAddressRecord {
    uint32_t code;
    uint32_t timeMs;
};

// Fifteen words; word 14 is the dump text (owned by the layer, valid until
// the next call, null without any line). Word 0, the text's sequence
// number, is written only when a text is produced.
struct ConnStats {
    uint32_t dumpSequence;
    uint32_t historyEntries;
    uint32_t outgoingOpen;
    uint32_t incomingOpen;
    uint32_t connectsStarted;
    uint32_t movedToClosing;
    uint32_t accepted;
    uint32_t listenersOpened;
    uint32_t connectsFailed;
    uint32_t acceptsFailed;
    uint32_t open;
    uint32_t closing;
    uint32_t connecting;
    uint32_t listeners;
    const char* dumpText;
};

// Per-call connect settings. A connect without them takes the calling
// thread's defaults (SetConnectTimeout, AdjustImmediateConnect).
struct ConnectOptions {
    uint32_t timeoutMs;  // 0: no deadline
    bool startNow;       // connect in the caller's thread; callbacks may run before Connect returns
};

// A queued send buffer: a copy owned by the record; offset bytes of it are
// already sent.
struct SendBuffer {
    std::vector<uint8_t> bytes;
    std::size_t offset = 0;
};

// One slot of the table. The atomic fields are read without the table lock
// (by the glue's queries and the network thread); the socket is closed only
// under the send lock, so that Send never writes to a reused descriptor.
struct ConnRecord {
    std::atomic<uint32_t> handle{0};
    uint32_t slotIndex = 0;
    std::atomic<uint32_t> references{0};
    std::atomic<bool> closeRequested{false};
    std::atomic<uint32_t> state{0};
    std::atomic<Socket> socket{kNoSocket};
    AddressPair addresses{};
    uint16_t listenPort = 0;
    bool outgoing = false;
    void* user = nullptr;
    ConnCallback callback = nullptr;
    std::deque<SendBuffer> sendQueue;  // under the send lock
    uint64_t queuedBytes = 0;          // under the send lock
    std::vector<uint8_t> unconsumed;   // network thread only
    uint32_t lingerDeadline = 0;
    uint32_t connectTimeout = 0;
    uint32_t connectDeadline = 0;
    bool hasDeadline = false;
    std::atomic<bool> countedInProgress{false};
    // A send failed in the caller's thread; the network thread closes the
    // socket, which it may be polling.
    std::atomic<bool> broken{false};
};

bool Init();
bool Shutdown();

Handle NewConn();
// Takes a reference; null for a stale handle. Release(null) is ignored.
ConnRecord* Lookup(Handle handle);
void Release(ConnRecord* record);
bool Retire(Handle handle);

// First data (both given) is queued and goes out before anything sent
// later. 0 when the layer is not running or the address is 0.0.0.0.
Handle Connect(const Address& remote, ConnCallback callback, void* user, const void* firstData,
               uint32_t firstLength, std::optional<ConnectOptions> options = std::nullopt);
bool Listen(uint16_t port, ConnCallback callback, void* user, bool active, bool reuseAddress);
void Send(Handle handle, const void* data, uint32_t length);
// Sets close requested; the network thread closes within its next pass.
void Close(Handle handle);
// Queued unsent bytes: 0 when not open, -1 for a stale handle; handle 0
// sums every open connection.
int64_t GetPendingBytes(Handle handle);
void IgnoreOwner(void* user);
bool GetStats(ConnStats& stats);
bool GetAddressHistory(uint32_t address, uint16_t port, uint32_t& code, uint32_t& timeMs);

// The first value sizes each new socket's receive buffer, the second its
// send buffer (the session passes its "SendBufSize" key first).
void SetSocketBufferSizes(int32_t first, int32_t second);
// Thread-local defaults for connects made without options.
void SetConnectTimeout(uint32_t milliseconds);
void AdjustImmediateConnect(int32_t delta);

// The record's state and socket presence, for the glue; false when stale.
bool GetRecordInfo(Handle handle, uint32_t& state, bool& hasSocket, AddressPair* addresses);

// Test and tool accessors.
uint32_t GetTableSizeForTesting();
// Turns of the network thread since the layer started.
uint64_t GetTurnCountForTesting();
// The connect time-out a record was given; false when stale.
bool GetConnectTimeoutForTesting(Handle handle, uint32_t& timeoutMs);
uint32_t GetConnectsInProgressForTesting();

}  // namespace Corvalde::Net::Conn
