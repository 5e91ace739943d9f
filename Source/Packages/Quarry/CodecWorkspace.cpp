// The per-thread codec workspace (rules in CodecWorkspace.h).
#include "CodecWorkspace.h"

#include <cstddef>

#include "Corvalde/Sys/Memory.h"

namespace System_SComp::Workspace {
namespace {

// Blocks are handed out at this alignment: codec states hold pointers and
// 64-bit fields, so four-byte steps would misalign them.
constexpr std::size_t kAlignment = alignof(std::max_align_t);

struct ThreadWorkspace {
    uint8_t* block = nullptr;
    uint32_t fill = 0;

    ~ThreadWorkspace() { Corvalde::Memory::Free(block); }
};

thread_local ThreadWorkspace workspace;

}  // namespace

void BeginCodecCall()
{
    // The block is made once and kept for later calls. While the pointer is null, Allocate takes
    // everything from the core allocator.
    if (workspace.block == nullptr)
        workspace.block = static_cast<uint8_t*>(
            Corvalde::Memory::Allocate(kBlockSize, 0, __FILE__, __LINE__, "codec workspace"));
    workspace.fill = 0;
}

void* Allocate(std::size_t items, std::size_t size)
{
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    std::size_t bytes = items * size;
    if (bytes > SIZE_MAX - kAlignment) return nullptr;
    // Rounding the size keeps the mark a multiple of kAlignment: at 16, a request for 20 bytes
    // takes 32. The test above stops the addition from wrapping to a tiny size.
    bytes = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    // The strict comparison keeps fill below kBlockSize, so this subtraction cannot wrap.
    if (workspace.block != nullptr && bytes < kBlockSize - workspace.fill) {
        void* at = workspace.block + workspace.fill;
        workspace.fill += uint32_t(bytes);
        return at;
    }
    return Corvalde::Memory::Allocate(bytes, 0, __FILE__, __LINE__, "codec");
}

void Free(void* pointer)
{
    if (pointer == nullptr) return;
    const auto at = reinterpret_cast<uintptr_t>(pointer);
    const auto start = reinterpret_cast<uintptr_t>(workspace.block);
    // Only the calling thread's block is known here, so a pointer into a block must be freed on
    // the thread that allocated it.
    if (workspace.block != nullptr && at >= start && at - start < kBlockSize) return;
    Corvalde::Memory::Free(pointer);
}

}  // namespace System_SComp::Workspace
