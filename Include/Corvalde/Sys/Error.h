// The calling thread's last error and error chain.
//
// A failing core or archive call records its code as the thread's last
// error and, while tracking is on, pushes a record onto the thread's chain:
// newest first, at most 16 records. Each record's history is its own line
// followed by the history of the record before it. Texts name the
// operation, then the code, then the object, separated by " - ", as in
// "Posix Write - %s".
#pragma once

#include <cstdint>
#include <vector>

namespace Corvalde::Error {

// Module ids of the reporting components.
constexpr uint32_t kModuleFileLayer = 1;
constexpr uint32_t kModuleArchive = 4;
constexpr uint32_t kModuleStreaming = 20;
// The streaming layer's HTTP range fetch (DownloadURL failures).
constexpr uint32_t kModuleStreamingRangeFetch = 21;

// A chain holds at most this many records.
constexpr int32_t kMaxChainRecords = 16;
// A history holds at most this many characters.
constexpr uint32_t kMaxHistoryLength = 4095;

struct Record {
    Record* previous;  // the next older record; null at the oldest
    int32_t depth;     // 0 on an empty chain, else the newest record's depth + 1
    char* history;     // owned
    char* text;        // owned copy of the pushed text
    uint32_t code;
    uint32_t module;
};

// One per thread, made on the thread's first use and freed (chain first)
// when the thread ends.
struct ThreadState {
    uint32_t lastError;
    Record* chain;
};

ThreadState* GetThreadState();

// While tracking is on, pushes a record (a null text counts as "") onto the
// calling thread's chain. The head record keeps its address: the new entry
// takes the head's place and the old head's contents move behind it.
void Push(uint32_t code, const char* text, uint32_t module);
Record* GetChain();
// Makes chain the thread's chain; the previous chain is freed unless it is
// the same pointer. Null clears the chain.
void SetChain(Record* chain);
// Frees the record, its texts and every older record.
void FreeRecords(Record* record);
// Appends every record of the chain (newest first) of the module; true when
// at least one was found.
bool FindByModule(const Record* chain, uint32_t module, std::vector<const Record*>& found);
// Tracking is on (1) at start; the program turns it off only while it
// shuts down.
void SetTracking(uint8_t flag);
bool IsTracking();

}  // namespace Corvalde::Error
