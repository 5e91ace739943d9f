// A scratch buffer of its own is allocated through the core allocator and
// built in place, so that nothing of ours takes heap memory past it.
#include "Corvalde/Sys/ScratchBuffer.h"

#include <new>

#include "Corvalde/Sys/Memory.h"

namespace Corvalde::File {

using ByteBuffer = Util::Buffer<0, unsigned char>;

ScratchBuffer::ScratchBuffer(ByteBuffer* callerBuffer) : buffer(callerBuffer), owned(0)
{
    if (buffer != nullptr) return;
    buffer = new (CORVALDE_ALLOC(sizeof(ByteBuffer))) ByteBuffer;
    buffer->Allocate(kOwnSize);
    owned = 1;
}

ScratchBuffer::~ScratchBuffer()
{
    if (owned && buffer != nullptr) {
        buffer->~ByteBuffer();
        Memory::Free(buffer);
    }
    buffer = nullptr;
    owned = 0;
}

}  // namespace Corvalde::File
