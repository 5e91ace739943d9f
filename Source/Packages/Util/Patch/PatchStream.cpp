// The patch input streams: the null stream and the in-memory stream.
#include <cstring>

#include "Corvalde/Sys/Memory.h"
#include "Patch/Patch.h"

namespace Corvalde::Patch {

// A static object rather than one made by the core start-up: the core
// cannot depend on this library.
NullStreamType NullStream;

IStream::~IStream() = default;

uint32_t NullStreamType::Read(uint64_t, void*, uint32_t)
{
    return 0;
}

BufferedStream::BufferedStream(const uint8_t* data, std::size_t size, bool ownsData, IStream* source)
    : loaded(size), data(data), size(size), ownsData(ownsData), source(source != nullptr ? source : &NullStream)
{
}

BufferedStream::~BufferedStream()
{
    if (ownsData)
        Memory::Free(const_cast<uint8_t*>(data));
}

uint32_t BufferedStream::Read(uint64_t position, void* destination, uint32_t count)
{
    if (position >= loaded)
        return source->Read(position, destination, count);
    const uint64_t available = loaded - position;
    const uint32_t take = available < count ? uint32_t(available) : count;
    std::memcpy(destination, data + position, take);
    return take;
}

}  // namespace Corvalde::Patch
