// The per-thread codec workspace: the allocator behind the LZMA SDK, and
// zlib's kept states.
//
// 1. Each thread owns one 300000-byte block and a fill mark, made at its
//    first codec call and freed when the thread ends.
// 2. Every codec call starts with BeginCodecCall, which resets the mark: a
//    codec call never outlives its allocations, and calls do not nest.
// 3. An allocation is taken from the block at the mark when it is smaller
//    than the room left, else from the core allocator. Freeing ignores
//    pointers inside the block.
// 4. zlib keeps no allocation in the block: each thread holds one inflate
//    and one deflate state of its own (CodecZlib.cpp), reset per block and
//    ended with the thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_SComp::Workspace {

constexpr uint32_t kBlockSize = 300000;

void BeginCodecCall();
void* Allocate(std::size_t items, std::size_t size);
void Free(void* pointer);

}  // namespace System_SComp::Workspace
