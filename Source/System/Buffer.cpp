// The core's byte copy and the heap side of Util::Buffer.
//
// 1. Copy moves with memmove when the two ranges overlap, else memcpy; a
//    count of 0 touches nothing, so null pointers are allowed with it.
// 2. Buffer heap blocks come from the core allocator. A count above
//    2^32 - 1, or one whose byte size overflows, stops with "Out of memory":
//    the buffer's 32-bit size must never wrap to a smaller block.
#include "Corvalde/Sys/Buffer.h"

#include <cstring>
#include <limits>

#include "Corvalde/Sys/Debug.h"
#include "Corvalde/Sys/Memory.h"

namespace Corvalde {

namespace Memory {

void* Copy(void* destination, const void* source, std::size_t count)
{
    if (count == 0) return destination;
    auto to = reinterpret_cast<std::uintptr_t>(destination);
    auto from = reinterpret_cast<std::uintptr_t>(source);
    bool overlap = to < from ? from - to < count : to - from < count;
    if (overlap) return std::memmove(destination, source, count);
    return std::memcpy(destination, source, count);
}

}  // namespace Memory

namespace Util::BufferDetail {

uint32_t CheckedSize(std::size_t count)
{
    if (count > std::numeric_limits<uint32_t>::max()) Debug::Halt("Out of memory");
    return static_cast<uint32_t>(count);
}

void* AllocateArray(std::size_t count, std::size_t elementSize)
{
    CheckedSize(count);
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, elementSize, &bytes)) Debug::Halt("Out of memory");
    return Memory::Allocate(bytes, 0, __FILE__, __LINE__, "Buffer");
}

void FreeArray(void* data)
{
    Memory::Free(data);
}

}  // namespace Util::BufferDetail
}  // namespace Corvalde
