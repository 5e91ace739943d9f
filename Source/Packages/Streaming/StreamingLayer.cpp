// The streaming layer: a file-stack layer that answers for every file a
// manifest names, whether or not it is on disk yet.
//
// 1. It fills Open, Close, Flush, Read, ReadAt, WriteAt, Delete, GetPathType,
//    GetFileInfo, EnumerateDirectory and Shutdown (StreamingOpen.cpp,
//    StreamingHandlers.cpp); every other slot passes the block unchanged to
//    the layer beneath.
// 2. A path no manifest item names, and a handle the layer did not make,
//    pass down unchanged in every operation.
// 3. The layer's record carries this instance as its identity, so that each
//    instance (the process-wide one, or a test's on a private stack) finds
//    its own state and its own layer beneath.
// 4. Every lookup of a path uses its normalised name: absolute, '/' for
//    '\', lower case. Nothing is cached: a relative text's answer would go
//    stale with the working directory.
#include "Streaming/StreamingLayer.h"

#include <cstring>
#include <vector>


namespace Corvalde::Streaming {

namespace {

constexpr std::size_t kInstanceTagLimit = 1023;
constexpr uint32_t kPathLimit = 4096;

std::atomic<StreamingLayer*> gGlobal{nullptr};

bool PassDownHandler(File::StackLayer* layer, File::OperationBlock* block) { return File::PassDown(layer, block); }

// base[.TAG][.N][.EXTENSION], refused (out empty) when it needs more than
// size bytes with its terminating zero.
bool ComposeInstanceName(std::string& out, std::size_t size, const std::string& base, const std::string& tag,
                         int32_t number, const char* extension)
{
    out = base;
    if (!tag.empty()) out += "." + tag;
    if (number > 0) out += "." + std::to_string(number);
    if (extension != nullptr && *extension != '\0') out += std::string(".") + extension;
    if (out.size() + 1 > size) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

StreamingLayer::StreamingLayer(File::Stack& stack, Manifests::Container& manifests)
    : stack_(stack), manifests_(manifests), identity_{this}, template_{}
{
    template_.identity = &identity_;
    template_.next = nullptr;
    for (File::Handler& slot : template_.slots) slot = &PassDownHandler;
    const struct {
        uint32_t code;
        File::Handler handler;
    } own[] = {
        {File::kOpClose, &StreamingLayer::Close},
        {File::kOpEnumerateDirectory, &StreamingLayer::EnumerateDirectory},
        {File::kOpGetPathType, &StreamingLayer::GetPathType},
        {File::kOpFlush, &StreamingLayer::Flush},
        {File::kOpGetFileInfo, &StreamingLayer::GetFileInfo},
        {File::kOpOpen, &StreamingLayer::Open},
        {File::kOpRead, &StreamingLayer::Read},
        {File::kOpReadAt, &StreamingLayer::ReadAt},
        {File::kOpDelete, &StreamingLayer::Delete},
        {File::kOpWriteAt, &StreamingLayer::WriteAt},
        {File::kOpShutdown, &StreamingLayer::Shutdown},
    };
    for (const auto& entry : own) template_.slots[File::SlotOf(entry.code)] = entry.handler;
    meter_.Reset();
}

StreamingLayer::~StreamingLayer()
{
    StopBackground();
    CompleteAllWaiters();
    ShutdownStorage();
    std::lock_guard<Thread::Mutex> guard(requestMutex_);
    for (auto& queue : queues_) {
        for (Request* request : queue) delete request;
        queue.clear();
    }
}

StreamingLayer* StreamingLayer::Global() { return gGlobal.load(std::memory_order_acquire); }

StreamingLayer& StreamingLayer::CreateGlobal()
{
    static Thread::Mutex mutex;
    std::lock_guard<Thread::Mutex> guard(mutex);
    StreamingLayer* layer = gGlobal.load(std::memory_order_acquire);
    if (layer == nullptr) {
        // Kept for the process: the global stack never pops its layers.
        layer = new StreamingLayer(File::Stack::Global());
        gGlobal.store(layer, std::memory_order_release);
    }
    return *layer;
}

bool StreamingLayer::Push()
{
    if (record_.load(std::memory_order_acquire) != nullptr) return true;
    File::StackLayer* record = stack_.Push(template_);
    if (record == nullptr) return false;
    record_.store(record, std::memory_order_release);
    return true;
}

File::StackLayer* StreamingLayer::Record() const { return record_.load(std::memory_order_acquire); }

File::StackLayer* StreamingLayer::Lower() const
{
    File::StackLayer* record = Record();
    return record != nullptr ? record->next : nullptr;
}

StreamingLayer* StreamingLayer::FromLayer(const File::StackLayer* layer)
{
    return static_cast<const Identity*>(layer->identity)->owner;
}

StreamState* StreamingLayer::StateOf(File::Handle handle) const
{
    if (handle == nullptr || handle->layerState == nullptr) return nullptr;
    // A record of another layer keeps its holder elsewhere (or nowhere).
    auto* stream = reinterpret_cast<StreamHandle*>(handle);
    if (handle->layerState != &stream->holder || stream->tag != this) return nullptr;
    return static_cast<StreamState*>(stream->holder.object);
}

StreamRecord* StreamingLayer::RecordOf(File::Handle handle) const
{
    StreamState* state = StateOf(handle);
    return state != nullptr ? state->record : nullptr;
}

bool StreamingLayer::IsStreamHandle(File::Handle handle) const { return StateOf(handle) != nullptr; }

void StreamingLayer::SetInstanceTag(const std::string& tag) { instanceTag_ = tag.substr(0, kInstanceTagLimit); }

bool StreamingLayer::MakeInstanceFileName(std::string& out, std::size_t size, const std::string& base,
                                          const char* extension) const
{
    return ComposeInstanceName(out, size, base, instanceTag_, instanceNumber_.load(), extension);
}

namespace {

// An absolute path with nothing to fold: every operation of the process
// asks, so the common case skips the layer beneath.
bool IsPlainAbsolute(const char* path)
{
    if (path[0] != '/') return false;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\') return false;
        if (c[0] == '/' && (c[1] == '/' || (c[1] == '.' && (c[2] == '/' || c[2] == '\0' ||
                                                            (c[2] == '.' && (c[3] == '/' || c[3] == '\0'))))))
            return false;
    }
    return true;
}

void LowerInPlace(std::string& name)
{
    for (char& c : name) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
}

}  // namespace

bool StreamingLayer::Normalise(const char* path, std::string& out) const
{
    out.clear();
    if (path == nullptr || *path == '\0') return false;
    if (IsPlainAbsolute(path)) {
        out.assign(path);
    } else {
        char absolute[kPathLimit];
        File::OperationBlock block{};
        block.code = File::kOpMakeAbsolutePath;
        block.path = path;
        block.outText = absolute;
        block.outSize = sizeof absolute;
        absolute[0] = '\0';
        if (!File::Dispatch(Lower(), &block)) return false;
        out.assign(absolute);
    }
    LowerInPlace(out);
    return !out.empty();
}

std::string StreamingLayer::NormalisedName(const char* path) const
{
    std::string name;
    Normalise(path, name);
    return name;
}

const Manifests::FileItem* StreamingLayer::FindItemByPath(const char* path) const
{
    if (manifests_.files.empty()) return nullptr;
    // Asked by every operation on a path: no allocation once warm.
    thread_local std::string name;
    if (!Normalise(path, name)) return nullptr;
    return FindItem(name);
}

const Manifests::FileItem* StreamingLayer::FindItem(const std::string& normalised) const
{
    if (normalised.empty()) return nullptr;
    const auto found = manifests_.files.find(normalised);
    return found != manifests_.files.end() ? found->second.get() : nullptr;
}

// The calls of other subsystems, on the process-wide instance.

uint32_t GetStreamingBlockSize() { return kStreamingBlockSize; }

bool PreloadArchivedFile(QFileHandle* file, uint32_t requestClass, bool wait)
{
    if (file == nullptr) return false;
    StreamingLayer* layer = StreamingLayer::Global();
    return layer == nullptr || layer->PreloadArchivedFile(file, requestClass, wait);
}

uint32_t GetStreamingQueueLength(uint32_t requestClass)
{
    StreamingLayer* layer = StreamingLayer::Global();
    return layer != nullptr ? layer->GetQueueLength(requestClass) : 0;
}

void ClearStreamingRequests()
{
    if (StreamingLayer* layer = StreamingLayer::Global()) layer->ClearRequests();
}

void RegisterStreamingCallbacks(DataNotice data, RangeRequestNotice rangeRequest, ActivityQuery activity)
{
    StreamingLayer::CreateGlobal().RegisterCallbacks(data, rangeRequest, activity);
}

bool MakeInstanceFileName(std::string& out, std::size_t size, const std::string& base, const char* extension)
{
    if (StreamingLayer* layer = StreamingLayer::Global()) return layer->MakeInstanceFileName(out, size, base, extension);
    // No layer yet: no tag and instance number 0.
    return ComposeInstanceName(out, size, base, std::string(), 0, extension);
}

bool MakeInstanceFileName(char* out, std::size_t size, const char* base, const char* extension)
{
    if (out == nullptr || size == 0) return false;
    std::string name;
    if (!MakeInstanceFileName(name, size, base != nullptr ? base : "", extension)) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace Corvalde::Streaming
