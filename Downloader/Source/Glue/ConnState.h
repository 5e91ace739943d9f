// The connection layer's process-wide state, shared by its table, its
// network thread and its operations. Lock order: lists, table, send; the
// stats and ignore locks are taken alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Conn.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::Net::Conn::Detail {

constexpr uint32_t kChunkSlots = 64;
constexpr uint32_t kMaxSlots = 65536;  // the index has 16 bits
constexpr uint32_t kMaxInProgress = 40;
constexpr uint32_t kConnectSpacingMs = 250;
constexpr int32_t kListenBacklog = 10;
constexpr uint32_t kLingerMs = 5000;
constexpr uint32_t kHousekeepingMs = 100;
constexpr uint32_t kReceiveChunk = 65536;
constexpr uint32_t kTurnBudget = 262144;  // bytes per connection per turn, each way
constexpr uint32_t kReadyPerTurn = 32;
constexpr uint32_t kListenersPerTurn = 16;
constexpr std::size_t kHistoryBound = 65536;

using Chunk = std::array<ConnRecord, kChunkSlots>;

struct HistoryEntry {
    ConnAddressRecord record;
    uint64_t order;  // key of the entry in State::historyByAge
};

struct State {
    Thread::Mutex initLock, listsLock, tableLock, sendLock, statsLock, ignoreLock;

    // Table: never moves; slot 0 is reserved.
    std::vector<std::unique_ptr<Chunk>> chunks;
    std::atomic<uint32_t> slotCount{0};
    uint32_t lastFound = 0;

    // Handle lists, under the lists lock.
    std::deque<Handle> open, closing, listening, idle;

    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> housekeepingWanted{false};
    Thread::ThreadRecord* thread = nullptr;
    int wakeFd = -1;

    // Counters since the start, under the stats lock.
    uint32_t connectsStarted = 0, movedToClosing = 0, accepted = 0, listenersOpened = 0, connectsFailed = 0,
             acceptsFailed = 0;
    std::atomic<uint32_t> connectsInProgress{0};
    std::atomic<uint32_t> lastConnectStart{0};
    std::atomic<uint64_t> turns{0};

    // Address history, under the stats lock; the age index finds the oldest
    // entry when the bound is reached.
    std::unordered_map<std::string, HistoryEntry> history;
    std::map<std::pair<uint32_t, uint64_t>, std::string> historyByAge;
    uint64_t historyOrder = 0;

    std::string dumpText;  // under the stats lock
    uint32_t dumpSequence = 0;

    std::vector<void*> ignored;  // under the ignore lock

    std::atomic<int32_t> receiveBufferSize{8192};
    std::atomic<int32_t> sendBufferSize{32768};
};

// Lives for the process: the module's shutdown may run during static
// destruction, when a global object could already be gone.
State& GetState();

// The record of a slot index, or null past the table.
ConnRecord* SlotRecord(uint32_t index);
// The record when the handle is current (no reference taken).
ConnRecord* CurrentRecord(Handle handle);

void Wake();
void RecordHistory(const Address& remote, uint32_t code);
void CountStat(uint32_t State::*counter);
// Calls the owner unless its user value is ignored; never under the
// lists, table or send locks.
void Deliver(ConnRecord& record, Handle handle, uint32_t event, const uint8_t* data, uint32_t* length);
// Closes the record's socket under the send lock.
void CloseRecordSocket(ConnRecord& record);
// Drops the record's send queue and unconsumed bytes.
void FreeBuffers(ConnRecord& record);
// Ends counting a connect in progress (connect check or close).
void EndInProgress(ConnRecord& record);
void ReadLocalAddress(ConnRecord& record);
// Starts the record's connect now (state 4, 5 or 8), in the calling thread.
void StartConnect(ConnRecord& record, Handle handle, uint32_t nowMs);
void AppendOpen(Handle handle);

uint32_t NetworkThread(void* parameter);
// Starts and stops the table's life with the layer.
void ResetTableForStart();
void RetireAllForShutdown();

}  // namespace Corvalde::Net::Conn::Detail
