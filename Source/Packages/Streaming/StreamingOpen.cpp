// Open of a streamed file (FileStack_Streaming::StreamingOpen).
//
// 1. A path no file item names, and an item whose complete file lies on
//    disk (same size), open through the layer beneath.
// 2. An item with flag 4 gets a handle without container (descriptor -1).
// 3. Every other item shares one handle per process: the first open opens
//    the `.part` container beside the item's local path, later opens raise
//    the record's open count and return the same handle.
// 4. The container is opened read-write on an existing file (made empty
//    first when missing), whatever mode the caller asked for: the caller's
//    truncate or exclusive bits never reach it. LockOnWrite is set around
//    the opens, so a second process gets the next instance name
//    (NAME.1.part, ...); the errors of those probes are dropped.
// 5. A container name that does not fit is never cut: the open passes down.
// 6. Every failure of the streaming path passes the caller's open down, so
//    a file that exists on disk is still served.
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/Memory.h"
#include "Streaming/StreamingLayer.h"

namespace Corvalde::Streaming {

namespace {

constexpr uint32_t kContainerMode = File::kOpenExisting | File::kOpenRead | File::kOpenWrite;  // 0x1003
constexpr uint32_t kCreateEmptyMode = 1027;
constexpr int kInstanceAttempts = 25;
constexpr std::size_t kNameLimit = 4096;

void Report(const char* text) { Error::Push(0, text, Error::kModuleStreaming); }

// Failed probes leave nothing on the caller's error chain.
class MutedErrors {
public:
    MutedErrors()
    {
        Error::ThreadState* state = Error::GetThreadState();
        saved_ = state != nullptr ? state->chain : nullptr;
        if (state != nullptr) state->chain = nullptr;
    }
    ~MutedErrors() { Error::SetChain(saved_); }
    MutedErrors(const MutedErrors&) = delete;
    MutedErrors& operator=(const MutedErrors&) = delete;

private:
    Error::Record* saved_;
};

class LockedOpens {
public:
    LockedOpens() : saved_(File::LockOnWrite.exchange(1)) {}
    ~LockedOpens() { File::LockOnWrite.store(saved_); }
    LockedOpens(const LockedOpens&) = delete;
    LockedOpens& operator=(const LockedOpens&) = delete;

private:
    uint8_t saved_;
};

StreamHandle* AllocateHandle(const std::string& name, uint32_t mode)
{
    auto* handle = static_cast<StreamHandle*>(
        Memory::Allocate(sizeof(StreamHandle) + name.size() + 1, Memory::kZeroFill, __FILE__, __LINE__, nullptr));
    char* text = reinterpret_cast<char*>(handle + 1);
    std::memcpy(text, name.c_str(), name.size() + 1);
    handle->base.name = text;
    handle->base.mode = mode;
    handle->base.descriptor = -1;
    return handle;
}

uint32_t PathType(File::StackLayer* lower, const char* path)
{
    File::OperationBlock block{};
    block.code = File::kOpGetPathType;
    block.path = path;
    block.info = &block.infoStorage;
    if (!File::Dispatch(lower, &block) || block.info == nullptr) return File::kPathNone;
    return block.info->type;
}

// Makes a handle a streamed one: the holder points at its state, and its
// information is the item's.
void Attach(StreamHandle* handle, StreamState* state, const void* tag)
{
    state->tag = tag;
    handle->tag = tag;
    handle->holder.object = state;
    handle->base.layerState = &handle->holder;
    handle->base.info.size = state->item->size;
    handle->base.info.name = state->path.c_str();
    handle->base.info.type = File::kPathFile;
    handle->base.info.attributes = File::kAttributeFile;
}

bool OpenBelow(File::StackLayer* lower, const char* path, uint32_t mode, File::Handle into)
{
    File::OperationBlock block{};
    block.code = File::kOpOpen;
    block.path = path;
    block.mode = mode;
    block.handle = into;
    return File::Dispatch(lower, &block);
}

void CloseBelow(File::StackLayer* lower, File::Handle handle)
{
    File::OperationBlock block{};
    block.code = File::kOpClose;
    block.handle = handle;
    File::Dispatch(lower, &block);
}

}  // namespace

File::Handle StreamingLayer::OpenContainer(File::OperationBlock* block, StreamRecord* record,
                                           const Manifests::FileItem* item)
{
    File::StackLayer* lower = Lower();
    std::string name;
    StreamHandle* handle = nullptr;
    {
        LockedOpens locked;
        MutedErrors muted;
        for (int attempt = 0; attempt < kInstanceAttempts; ++attempt) {
            if (!MakeInstanceFileName(name, kNameLimit, item->localPath, "part")) return nullptr;
            if (PathType(lower, name.c_str()) == File::kPathNone) {
                StreamHandle* made = AllocateHandle(name, kCreateEmptyMode);
                if (OpenBelow(lower, name.c_str(), kCreateEmptyMode, &made->base)) {
                    CloseBelow(lower, &made->base);
                } else {
                    std::free(made);
                }
            }
            handle = AllocateHandle(name, kContainerMode);
            if (OpenBelow(lower, name.c_str(), kContainerMode, &handle->base)) break;
            std::free(handle);
            handle = nullptr;
            instanceNumber_.fetch_add(1);
        }
    }
    if (handle == nullptr) {
        Report("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
        return nullptr;
    }
    // What the layer beneath knows of the container, before the handle
    // becomes a streamed one and its size the item's.
    File::OperationBlock info{};
    info.code = File::kOpGetFileInfo;
    info.handle = &handle->base;
    info.infoWord = -1;
    uint64_t containerSize = 0;
    if (File::Dispatch(lower, &info) && info.info != nullptr) containerSize = info.info->size;

    auto* state = new StreamState();
    state->record = record;
    state->item = item;
    state->path = block->path != nullptr ? block->path : "";
    state->containerPath = name;
    state->containerSize = containerSize;
    Attach(handle, state, this);
    AddLiveHandle(&handle->base, record);
    if (!ParseContainer(&handle->base)) {
        Report("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
        RemoveLiveHandle(&handle->base);
        delete state;
        handle->base.layerState = nullptr;
        CloseBelow(lower, &handle->base);
        return nullptr;
    }
    return &handle->base;
}

bool StreamingLayer::Open(File::StackLayer* layer, File::OperationBlock* block)
{
    StreamingLayer* self = FromLayer(layer);
    if (block->handle != nullptr) return File::PassDown(layer, block);
    const std::string normalised = self->NormalisedName(block->path);
    const Manifests::FileItem* item = self->FindItem(normalised);
    if (item == nullptr || item->size == 0) return File::PassDown(layer, block);
    File::StackLayer* lower = layer->next;
    if (PathType(lower, item->localPath.c_str()) == File::kPathFile) {
        File::FileInfo real{};
        if (File::StackLayer::GetFileInfo(lower, item->localPath.c_str(), real) && real.size == item->size)
            return File::PassDown(layer, block);
    }
    if ((item->flags & kFlagNoContainer) != 0) {
        StreamHandle* handle = AllocateHandle(block->path != nullptr ? block->path : "", block->mode);
        auto* state = new StreamState();
        state->item = item;
        state->path = block->path != nullptr ? block->path : "";
        Attach(handle, state, self);
        block->handle = &handle->base;
        return true;
    }
    StreamRecord* record = self->GetOrCreateRecord(normalised, item);
    if (record == nullptr) return File::PassDown(layer, block);
    std::lock_guard<Thread::Mutex> guard(record->mutex);
    if (record->openCount > 0) {
        ++record->openCount;
        block->handle = record->shared;
        return true;
    }
    self->PrepareRecord(record, item);
    File::Handle handle = self->OpenContainer(block, record, item);
    if (handle == nullptr) return File::PassDown(layer, block);
    ++record->openCount;
    record->shared = handle;
    block->handle = handle;
    return true;
}

}  // namespace Corvalde::Streaming
