// The core allocator and the fatal stop.
//
// 1. Allocate: calloc(1, size) when bit 0 is set, else malloc(size); null
//    stops with "Out of memory". Source position and tag are not recorded.
// 2. Reallocate: realloc, with the same stop; a size of 0 still yields a
//    valid block, because glibc's realloc(p, 0) frees p and returns null.
// 3. Calloc forms count × size at full width and stops on overflow, so a
//    block is never smaller than requested.
#include "Corvalde/Sys/Memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Corvalde/Sys/Debug.h"
#include "Platform/Debugger.h"

namespace Corvalde {

namespace Debug {

void Halt(const char* message)
{
    OutputString(message);
    Platform::BreakIfDebugged();
    std::abort();
}

}  // namespace Debug

namespace Memory {

namespace {
const char kOutOfMemory[] = "Out of memory";
}

void* AllocateImpl(std::size_t size, uint32_t flags, const char*, int32_t, const char*)
{
    void* block = (flags & kZeroFill) ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) Debug::Halt(kOutOfMemory);
    return block;
}

void* Allocate(std::size_t size, uint32_t flags, const char* file, int32_t line, const char* tag)
{
    return AllocateImpl(size, flags, file, line, tag);
}

void* AllocateSimple(std::size_t size)
{
    return Allocate(size, 0, __FILE__, 245, "");
}

void* Reallocate(void* pointer, std::size_t size, uint32_t, const char*, int32_t, const char*)
{
    void* block = std::realloc(pointer, size == 0 ? 1 : size);
    if (block == nullptr) Debug::Halt(kOutOfMemory);
    return block;
}

void Free(void* pointer)
{
    std::free(pointer);
}

namespace {
std::atomic<std::size_t> uncheckedLimit{0};
}  // namespace

void SetUncheckedLimitForTesting(std::size_t bytes)
{
    uncheckedLimit.store(bytes, std::memory_order_relaxed);
}

void* AllocateUnchecked(std::size_t size)
{
    const std::size_t limit = uncheckedLimit.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) return nullptr;
    return std::malloc(size);
}

void* Fill(void* destination, std::size_t count, int value)
{
    return std::memset(destination, value, count);
}

void* Malloc(std::size_t size, const char* file, int32_t line)
{
    return Allocate(size, 0, file, line, "malloc");
}

void* Calloc(std::size_t count, std::size_t size, const char* file, int32_t line)
{
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) Debug::Halt(kOutOfMemory);
    return Allocate(total, kZeroFill, file, line, "calloc");
}

void* Realloc(void* pointer, std::size_t size, const char* file, int32_t line)
{
    return Reallocate(pointer, size, 0, file, line, "realloc");
}

void ContribFree(void* pointer)
{
    Free(pointer);
}

void OutOfMemoryHandler()
{
    Debug::Halt(kOutOfMemory);
}

}  // namespace Memory
}  // namespace Corvalde
