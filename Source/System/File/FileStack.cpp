// The file stack: building, pushing and shutting down.
//
// 1. Before the first operation the top is an initial record whose every
//    slot builds the stack (once, even when two threads race) and then
//    hands the block to the new top: the POSIX layer over the empty layer.
// 2. A push copies the template, links it above the top and fills each
//    empty slot with the handler of the same slot beneath.
// 3. Shutdown sends code 120 down from the top, then frees every record
//    from the top down; afterwards the top is null and every operation
//    fails.
// Layers are never popped one by one.
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/Thread.h"

namespace Corvalde::File {

namespace {

bool EmptyHandler(StackLayer*, OperationBlock*) { return false; }

constexpr StackLayer MakeEmptyLayer()
{
    StackLayer layer{};
    layer.identity = nullptr;
    layer.next = nullptr;
    for (Handler& slot : layer.slots) slot = &EmptyHandler;
    return layer;
}

StackLayer* CopyOnHeap(const StackLayer& layerTemplate)
{
    auto* record = static_cast<StackLayer*>(CORVALDE_ALLOC(sizeof(StackLayer)));
    std::memcpy(record, &layerTemplate, sizeof(StackLayer));
    return record;
}

}  // namespace

constinit const StackLayer EmptyLayer = MakeEmptyLayer();

Stack::Stack() : initial_{}, top_(nullptr)
{
    initial_.layer.identity = &initial_;
    initial_.layer.next = nullptr;
    for (Handler& slot : initial_.layer.slots) slot = &Stack::EnsureStack;
    initial_.owner = this;
    top_.store(&initial_.layer, std::memory_order_release);
}

Stack& Stack::Global()
{
    // Never destroyed: files may be used from static destructors until the
    // module registry shuts the stack down.
    static Stack* global = new Stack();
    return *global;
}

void Stack::Build(void* argument)
{
    auto* stack = static_cast<Stack*>(argument);
    StackLayer* empty = CopyOnHeap(EmptyLayer);
    empty->identity = &EmptyLayer;
    stack->top_.store(empty, std::memory_order_release);
    StackLayer* posix = CopyOnHeap(PosixLayer);
    posix->next = empty;
    for (std::size_t k = 0; k < kSlotCount; ++k)
        if (posix->slots[k] == nullptr) posix->slots[k] = empty->slots[k];
    stack->top_.store(posix, std::memory_order_release);
}

void Stack::BuildOnce() { Thread::CallOnce(&buildOnce_, &Stack::Build, this); }

bool Stack::EnsureStack(StackLayer* layer, OperationBlock* block)
{
    Stack* stack = reinterpret_cast<InitialRecord*>(layer)->owner;
    stack->BuildOnce();
    return File::Dispatch(stack->top_.load(std::memory_order_acquire), block);
}

StackLayer* Stack::Top()
{
    StackLayer* top = top_.load(std::memory_order_acquire);
    if (top == &initial_.layer) {
        BuildOnce();
        top = top_.load(std::memory_order_acquire);
    }
    return top;
}

bool Stack::IsBuilt() const
{
    StackLayer* top = top_.load(std::memory_order_acquire);
    return top != nullptr && top != &initial_.layer;
}

bool Stack::Dispatch(OperationBlock* block)
{
    return File::Dispatch(top_.load(std::memory_order_acquire), block);
}

StackLayer* Stack::Push(const StackLayer& layerTemplate)
{
    StackLayer* below = Top();
    StackLayer* record = CopyOnHeap(layerTemplate);
    record->next = below;
    if (below != nullptr)
        for (std::size_t k = 0; k < kSlotCount; ++k)
            if (record->slots[k] == nullptr) record->slots[k] = below->slots[k];
    top_.store(record, std::memory_order_release);
    return record;
}

void Stack::Shutdown()
{
    StackLayer* top = top_.load(std::memory_order_acquire);
    if (top == &initial_.layer) {
        // Never built: nothing to send, nothing to free.
        top_.store(nullptr, std::memory_order_release);
        return;
    }
    if (top != nullptr) {
        OperationBlock block{};
        block.code = kOpShutdown;
        File::Dispatch(top, &block);
    }
    while (top != nullptr) {
        StackLayer* next = top->next;
        top_.store(next, std::memory_order_release);
        std::free(top);
        top = next;
    }
}

StackLayer* PushLayer(const StackLayer& layerTemplate) { return Stack::Global().Push(layerTemplate); }

void ModuleShutdown() { Stack::Global().Shutdown(); }

bool StackLayer::GetFileInfo(StackLayer* layer, const char* path, FileInfo& out)
{
    OperationBlock block{};
    block.code = kOpGetFileInfo;
    block.path = path;
    block.info = &block.infoStorage;
    block.infoWord = -1;
    if (!File::Dispatch(layer, &block) || block.info == nullptr) return false;
    out = *block.info;
    return true;
}

bool StackLayer::ReadAt(StackLayer* layer, Handle handle, void* buffer, int64_t offset, uint32_t& count)
{
    OperationBlock block{};
    block.code = kOpReadAt;
    block.handle = handle;
    block.buffer = buffer;
    block.offset = offset;
    block.count = count;
    if (!File::Dispatch(layer, &block)) return false;
    count = block.count;
    return true;
}

bool StackLayer::WriteAt(StackLayer* layer, Handle handle, const void* data, int64_t offset, uint32_t& count)
{
    OperationBlock block{};
    block.code = kOpWriteAt;
    block.handle = handle;
    block.buffer = const_cast<void*>(data);
    block.offset = offset;
    block.count = count;
    if (!File::Dispatch(layer, &block)) return false;
    count = block.count;
    return true;
}

}  // namespace Corvalde::File
