// The layer:
// 1. Open passes down; when the path holds the marker, the record gets a
//    layer-state holder with an object, so HasLayerState is true for it.
// 2. Close clears the holder before passing down.
// 3. ReadAt and WriteAt on a marked handle record their flags and pass
//    down with the flags cleared (the layers beneath know none of them).
#include "LayerStateTestLayer.h"

#include <mutex>

#include "Corvalde/Sys/FileStack.h"

namespace Corvalde::Downloader::Testing {

namespace {

using File::OperationBlock;
using File::StackLayer;

std::mutex gMutex;
bool gArmed = false;
std::string gMarker;
std::vector<uint32_t> gReads, gWrites;
int gObject = 0;
File::LayerStateHolder gHolder{&gObject};

bool IsMarked(File::Handle handle) { return handle != nullptr && handle->layerState == &gHolder; }

bool OnOpen(StackLayer* layer, OperationBlock* block)
{
    if (!File::PassDown(layer, block)) return false;
    std::lock_guard<std::mutex> guard(gMutex);
    if (gArmed && block->handle != nullptr && block->path != nullptr &&
        std::string(block->path).find(gMarker) != std::string::npos)
        block->handle->layerState = &gHolder;
    return true;
}

bool OnClose(StackLayer* layer, OperationBlock* block)
{
    if (IsMarked(block->handle)) block->handle->layerState = nullptr;
    return File::PassDown(layer, block);
}

bool OnTransfer(StackLayer* layer, OperationBlock* block)
{
    if (IsMarked(block->handle)) {
        std::lock_guard<std::mutex> guard(gMutex);
        (block->code == File::kOpReadAt ? gReads : gWrites).push_back(block->flags);
        block->flags = 0;
    }
    return File::PassDown(layer, block);
}

StackLayer MakeTemplate()
{
    StackLayer layer{};
    layer.slots[File::SlotOf(File::kOpOpen)] = &OnOpen;
    layer.slots[File::SlotOf(File::kOpClose)] = &OnClose;
    layer.slots[File::SlotOf(File::kOpReadAt)] = &OnTransfer;
    layer.slots[File::SlotOf(File::kOpWriteAt)] = &OnTransfer;
    return layer;
}

StackLayer gTemplate = MakeTemplate();

}  // namespace

void LayerStateTestLayer::Arm(const std::string& marker)
{
    static std::once_flag once;
    std::call_once(once, [] {
        gTemplate.identity = &gTemplate;
        File::PushLayer(gTemplate);
    });
    std::lock_guard<std::mutex> guard(gMutex);
    gArmed = true;
    gMarker = marker;
    gReads.clear();
    gWrites.clear();
}

void LayerStateTestLayer::Disarm()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gArmed = false;
}

std::vector<uint32_t> LayerStateTestLayer::ReadFlags()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gReads;
}

std::vector<uint32_t> LayerStateTestLayer::WriteFlags()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gWrites;
}

}  // namespace Corvalde::Downloader::Testing
