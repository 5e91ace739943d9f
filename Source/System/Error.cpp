// The thread error state and error chain.
//
// 1. The state is a thread-local value; its destructor frees the chain and
//    then the state.
// 2. Push keeps the head record's address: the new entry is built in a
//    fresh block whose contents are then exchanged with the head's.
// 3. A head deeper than 15 drops the oldest record, so a chain holds at
//    most 16 records while the depth keeps counting.
#include "Corvalde/Sys/Error.h"

#include <atomic>
#include <utility>

#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/String.h"
#include "Corvalde/Sys/TLS.h"

namespace Corvalde::Error {
namespace {

constexpr std::size_t kHistoryLineReserve = 100;
constexpr std::size_t kHistoryBufferLimit = kMaxHistoryLength + 1;

constinit Thread::TLS::Key g_stateKey;
std::atomic<uint8_t> g_tracking{1};

void* CreateState(void*)
{
    return Memory::Allocate(sizeof(ThreadState), Memory::kZeroFill, __FILE__, __LINE__, "ThreadState");
}

void DestroyState(void* value)
{
    auto* state = static_cast<ThreadState*>(value);
    FreeRecords(state->chain);
    Memory::Free(state);
}

}  // namespace

ThreadState* GetThreadState()
{
    return static_cast<ThreadState*>(Thread::TLS::GetOrCreate(&g_stateKey, CreateState, nullptr, DestroyState));
}

void Push(uint32_t code, const char* text, uint32_t module)
{
    if (g_tracking.load(std::memory_order_relaxed) == 0) return;
    if (text == nullptr) text = "";
    ThreadState* state = GetThreadState();
    if (state == nullptr) return;

    Record* head = state->chain;
    const int32_t depth = head != nullptr ? head->depth + 1 : 0;
    const char* previousHistory = head != nullptr && head->history != nullptr ? head->history : "";

    std::size_t size = String::Length(previousHistory) + String::Length(text) + 1 + kHistoryLineReserve;
    if (size > kHistoryBufferLimit) size = kHistoryBufferLimit;
    char* history = static_cast<char*>(Memory::Allocate(size, 0, __FILE__, __LINE__, "ErrorHistory"));
    String::Format(history, size, "[%d] err=%d text=%s\n%s", depth, static_cast<int>(code), text,
                   previousHistory);

    auto* record = static_cast<Record*>(Memory::Allocate(sizeof(Record), 0, __FILE__, __LINE__, "ErrorRecord"));
    record->previous = head;
    record->depth = depth;
    record->history = history;
    record->text = String::Duplicate(text, __FILE__, __LINE__);
    record->code = code;
    record->module = module;

    if (head != nullptr) {
        // record now holds the old head's entry, its previous included.
        std::swap(*head, *record);
        head->previous = record;
    } else {
        head = record;
    }

    if (head->depth > kMaxChainRecords - 1) {
        Record* successor = head;
        while (successor->previous != nullptr && successor->previous->previous != nullptr)
            successor = successor->previous;
        if (successor->previous != nullptr) {
            Record* oldest = successor->previous;
            successor->previous = nullptr;
            FreeRecords(oldest);
        }
    }
    SetChain(head);
}

Record* GetChain()
{
    ThreadState* state = GetThreadState();
    return state != nullptr ? state->chain : nullptr;
}

void SetChain(Record* chain)
{
    ThreadState* state = GetThreadState();
    if (state == nullptr) return;
    if (state->chain != chain) FreeRecords(state->chain);
    state->chain = chain;
}

void FreeRecords(Record* record)
{
    while (record != nullptr) {
        Record* older = record->previous;
        Memory::Free(record->history);
        Memory::Free(record->text);
        Memory::Free(record);
        record = older;
    }
}

bool FindByModule(const Record* chain, uint32_t module, std::vector<const Record*>& found)
{
    bool any = false;
    for (const Record* record = chain; record != nullptr; record = record->previous) {
        if (record->module != module) continue;
        found.push_back(record);
        any = true;
    }
    return any;
}

void SetTracking(uint8_t flag)
{
    g_tracking.store(flag, std::memory_order_relaxed);
}

bool IsTracking()
{
    return g_tracking.load(std::memory_order_relaxed) != 0;
}

}  // namespace Corvalde::Error
