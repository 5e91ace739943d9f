// The file stack: what a layer needs to sit in it.
//
// Every file operation is one OperationBlock handed to the top StackLayer.
// A layer performs the operation or passes the block unchanged to the layer
// beneath (PassDown). The stack is built on the first operation as the
// POSIX layer over an empty layer whose operations all fail; further layers
// (the streaming layer, the tests' fault layer) are pushed on top and never
// popped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::File {

enum OperationCode : uint32_t {
    kOpSetWorkingDirectory = 8,
    kOpClose = 12,
    kOpReserved = 16,
    kOpGetWorkingDirectory = 20,
    kOpEnumerateDirectory = 24,
    kOpGetPathType = 28,
    kOpFlush = 32,
    kOpGetFileInfo = 36,
    kOpGetFreeSpace = 40,
    kOpGetPosition = 44,
    kOpGetRootLength = 48,
    kOpIsRootedPath = 52,
    kOpIsLocked = 56,
    kOpMakeAbsolutePath = 60,
    kOpCreateDirectory = 64,
    kOpMove = 68,
    kOpCopy = 72,
    kOpOpen = 76,
    kOpRead = 80,
    kOpReadAt = 84,
    kOpRemoveDirectory = 88,
    kOpSetCaching = 92,
    kOpSetEndOfFile = 96,
    kOpSetFileInfo = 100,
    kOpSetPosition = 104,
    kOpDelete = 108,
    kOpWrite = 112,
    kOpWriteAt = 116,
    kOpShutdown = 120,
    kOpRemoveEntryAt = 124,
};

constexpr uint32_t kFirstCode = 8;
constexpr uint32_t kLastCode = 124;
constexpr std::size_t kSlotCount = 30;

constexpr bool IsOperationCode(uint32_t code)
{
    return code >= kFirstCode && code <= kLastCode && code % 4 == 0;
}
constexpr std::size_t SlotOf(uint32_t code) { return (code - kFirstCode) / 4; }
constexpr uint32_t CodeOfSlot(std::size_t slot) { return kFirstCode + static_cast<uint32_t>(slot) * 4; }

struct OperationBlock;
struct StackLayer;

// A handler gets the record it was called through and the block.
using Handler = bool (*)(StackLayer* layer, OperationBlock* block);

struct StackLayer {
    // Names the layer, by convention the address of its template: a copy
    // keeps it, so a layer finds its own copy by walking down from the top.
    const void* identity;
    StackLayer* next;
    Handler slots[kSlotCount];

    // Operations sent to this layer instead of the top one.
    static bool GetFileInfo(StackLayer* layer, const char* path, FileInfo& out);
    static bool ReadAt(StackLayer* layer, Handle handle, void* buffer, int64_t offset, uint32_t& count);
    static bool WriteAt(StackLayer* layer, Handle handle, const void* data, int64_t offset, uint32_t& count);
};

// One per call, on the caller's stack, zero-filled; only the fields an
// operation names are set.
struct OperationBlock {
    uint32_t code;
    const char* path;   // the source for Move and Copy
    const char* path2;  // the destination for Move and Copy
    // Handle operations: the open file. Open: null (the layer allocates a
    // record) or a record of a layer above, to be filled; returns the handle.
    Handle handle;
    // By-path query: points at infoStorage. By-handle query: null in, the
    // record's own info out.
    FileInfo* info;
    FileInfo infoStorage;
    uint32_t attributeMask;  // SetFileInfo: kSetModificationTime, kSetReadOnly; GetFileInfo: kQuerySizeOnly
    int32_t infoWord;        // info queries set it to -1; no core layer reads it
    // Open mode; EnumerateDirectory and GetPathType: the no-follow byte;
    // SetCaching: 0x40; RemoveEntryAt: 1 for a folder.
    uint32_t mode;
    void* buffer;
    uint32_t count;  // in: bytes requested; out: bytes moved
    // ReadAt, WriteAt, SetPosition, SetEndOfFile: the position (-1 the
    // current one). GetPosition, GetRootLength, GetFreeSpace: the result.
    int64_t offset;
    uint32_t origin;  // 0 beginning, 1 current position, other values the end
    char* outText;    // GetWorkingDirectory, MakeAbsolutePath
    uint32_t outSize;
    uint8_t recursive;     // CreateDirectory
    uint8_t resolveLinks;  // MakeAbsolutePath
    void* userData;
    EnumerateCallback callback;
    uint8_t spare0;
    uint8_t overwrite;    // Copy: an existing destination is replaced
    uint8_t createFlag2;  // CreateDirectoryEx; no core layer reads it
    uint8_t spare3;
    uint32_t flags;  // ReadAt and WriteAt: for the layer serving the handle
};

// What a layer above keeps in a record: a holder of its own object.
// GetFileInfo of a handle: only info.size is wanted, and may come from
// what the layer already knows of the file.
constexpr uint32_t kQuerySizeOnly = 0x80000000u;

struct LayerStateHolder {
    void* object;
};

// The POSIX layer's open-file record; layers above derive their records
// from it. Records are trivially destructible, allocated zero-filled
// through the core allocator with the name text right behind the whole
// record, and released with free by Close.
struct PosixRecord {
    int32_t descriptor;
    uint32_t mode;
    uint8_t infoValid;  // info reflects the file; cleared by writes and truncation
    uint8_t noCache;    // the system cache is advised off again at Flush and Close
    // info.size is the file's length even while infoValid is clear: set by
    // an exclusive create, a truncation and a refresh, kept by positioned
    // writes, cleared by other writes.
    uint8_t sizeExact;
    // A truncation from the start leaves the descriptor where it was; the
    // position it must have is applied before the position is next used.
    uint8_t positionPending;
    int64_t pendingPosition;
    FileInfo info;      // info.name is the record's name
    // While the holder holds an object, refreshes leave info.size alone.
    LayerStateHolder* layerState;
    const char* name;  // the path actually opened
};

// Calls the layer's slot for the block's code; false without a layer.
inline bool Dispatch(StackLayer* layer, OperationBlock* block)
{
    if (layer == nullptr || !IsOperationCode(block->code)) return false;
    Handler handler = layer->slots[SlotOf(block->code)];
    return handler != nullptr && handler(layer, block);
}
// What a layer does with an operation it does not perform.
inline bool PassDown(StackLayer* layer, OperationBlock* block) { return Dispatch(layer->next, block); }

// A stack of layers. The process-wide one (Global) backs the front ends;
// tests of building, pushing and shutdown use their own.
class Stack {
public:
    Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    static Stack& Global();

    // The top layer (building the stack first when it has not been built);
    // null after Shutdown.
    StackLayer* Top();
    // Hands the block to the top layer.
    bool Dispatch(OperationBlock* block);
    // Copies the template on top and fills its empty slots from the layer
    // beneath. Builds the stack first when needed. Returns the new top.
    StackLayer* Push(const StackLayer& layerTemplate);
    // Sends Shutdown, then frees every layer; the top ends null.
    void Shutdown();
    bool IsBuilt() const;

private:
    static bool EnsureStack(StackLayer* layer, OperationBlock* block);
    static void Build(void* stack);
    void BuildOnce();

    // The top before the first operation: every slot builds the stack.
    struct InitialRecord {
        StackLayer layer;
        Stack* owner;
    };
    InitialRecord initial_;
    std::atomic<StackLayer*> top_;
    Thread::OnceFlag buildOnce_;
};

// Pushes onto the process-wide stack.
StackLayer* PushLayer(const StackLayer& layerTemplate);

// The bottom layer: every slot fails without recording an error.
extern const StackLayer EmptyLayer;
// The POSIX layer's template: all 29 slots set.
extern const StackLayer PosixLayer;

// Sets the calling thread's last file error.
void SetLastError(uint32_t code);

}  // namespace Corvalde::File
