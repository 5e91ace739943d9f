// The core allocator: the one place through which our code takes heap memory.
//
// Every request carries its caller's source position and a tag; nothing
// records them. A request is never refused: running out of memory stops the
// process with "Out of memory". Blocks are plain C-library heap blocks and
// may be released with Free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalde::Memory {

// Flag bit 0: the block is zero-filled. Every other bit is ignored.
constexpr uint32_t kZeroFill = 1;

void* Allocate(std::size_t size, uint32_t flags, const char* file, int32_t line, const char* tag);
void* AllocateImpl(std::size_t size, uint32_t flags, const char* file, int32_t line, const char* tag);
void* AllocateSimple(std::size_t size);
// A size of 0 gives a minimal valid block, as Allocate(0) does.
void* Reallocate(void* pointer, std::size_t size, uint32_t flags, const char* file, int32_t line, const char* tag);
void Free(void* pointer);

// malloc without the stop: null when memory is exhausted. Core-internal.
void* AllocateUnchecked(std::size_t size);
// Fuzz targets: AllocateUnchecked answers null above bytes (0: no limit), so
// a size taken from damaged input meets the exhausted-memory path instead of
// the fuzzer's malloc limit.
void SetUncheckedLimitForTesting(std::size_t bytes);

// memset with the count before the value; returns destination.
void* Fill(void* destination, std::size_t count, int value);

// Replacements for C code built against the core allocator.
void* Malloc(std::size_t size, const char* file, int32_t line);
void* Calloc(std::size_t count, std::size_t size, const char* file, int32_t line);
void* Realloc(void* pointer, std::size_t size, const char* file, int32_t line);
void ContribFree(void* pointer);

// A new-handler that stops with "Out of memory", so that operator new
// follows the same rule as Allocate. The core start-up installs it.
void OutOfMemoryHandler();

}  // namespace Corvalde::Memory

// Allocation with the caller's source position.
#define CORVALDE_ALLOC(size) ::Corvalde::Memory::Allocate((size), 0, __FILE__, __LINE__, nullptr)
