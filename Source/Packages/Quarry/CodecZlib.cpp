// zlib glue: one deflate or inflate call over whole blocks.
//
// 1. Each thread keeps one inflate state and one deflate state (rule 4 of
//    CodecWorkspace.h), made at its first zlib call and ended when the
//    thread ends. Sectors are small and many, so setting a state up and
//    tearing it down per block cost more than the block itself.
// 2. A state is reset at the start of every use, never at the end: a call
//    that failed half-way (damaged data, no room for the output) leaves the
//    state as it was, and the next call starts from a clean one.
// 3. A deflate state is tied to its window size and level; a block that
//    needs another pair ends the kept state and makes a new one. Output is
//    the same as from a fresh state: deflateReset clears all that the
//    encoder reads.
// 4. Inflate keeps the largest window, which reads every window size; with
//    the whole output room given at once it never needs the window buffer.
#include <zlib.h>

#include <cstdint>

#include "Corvalde/Sys/Memory.h"
#include "Quarry/SComp.h"

namespace System_SComp {
namespace {

// The kept states outlive every codec call, so they come from the core
// allocator rather than the per-call workspace block.
voidpf ZAlloc(voidpf, uInt items, uInt size)
{
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    return Corvalde::Memory::AllocateUnchecked(std::size_t(items) * size);
}

void ZFree(voidpf, voidpf address)
{
    Corvalde::Memory::Free(address);
}

// Small blocks need no 32 KiB window: 8 bits up to 256 bytes, one more for
// every doubling, 15 above 16384.
int WindowBits(uint32_t inLength)
{
    int bits = 8;
    while (bits < 15 && inLength > (uint32_t(1) << bits)) ++bits;
    return bits;
}

int DeflateLevel(uint8_t level)
{
    if (level == 1) return 9;
    if (level == 2) return 1;
    return Z_DEFAULT_COMPRESSION;
}

z_stream EmptyStream()
{
    z_stream stream{};
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    return stream;
}

class ZlibStates {
public:
    ZlibStates() = default;
    ZlibStates(const ZlibStates&) = delete;
    ZlibStates& operator=(const ZlibStates&) = delete;
    ~ZlibStates()
    {
        if (inflateReady_) inflateEnd(&inflate_);
        if (deflateReady_) deflateEnd(&deflate_);
    }

    // A clean inflate state, or null when none can be made.
    z_stream* Inflater()
    {
        if (inflateReady_ && inflateReset(&inflate_) == Z_OK) return &inflate_;
        if (inflateReady_) inflateEnd(&inflate_);
        inflate_ = EmptyStream();
        inflateReady_ = inflateInit(&inflate_) == Z_OK;
        return inflateReady_ ? &inflate_ : nullptr;
    }

    // A clean deflate state for the window size and level, or null.
    z_stream* Deflater(int windowBits, int level)
    {
        if (deflateReady_ && windowBits == windowBits_ && level == level_ && deflateReset(&deflate_) == Z_OK)
            return &deflate_;
        if (deflateReady_) deflateEnd(&deflate_);
        deflate_ = EmptyStream();
        deflateReady_ = deflateInit2(&deflate_, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        windowBits_ = windowBits;
        level_ = level;
        return deflateReady_ ? &deflate_ : nullptr;
    }

private:
    z_stream inflate_{};
    z_stream deflate_{};
    bool inflateReady_ = false;
    bool deflateReady_ = false;
    int windowBits_ = 0;
    int level_ = 0;
};

thread_local ZlibStates states;

}  // namespace

bool ZlibCompress(void* out, uint32_t& length, const void* in, uint32_t inLength, uint8_t level)
{
    z_stream* stream = states.Deflater(WindowBits(inLength), DeflateLevel(level));
    if (stream == nullptr) {
        length = inLength;
        return false;
    }
    stream->next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream->avail_in = inLength;
    stream->next_out = static_cast<Bytef*>(out);
    stream->avail_out = length;
    const bool ended = deflate(stream, Z_FINISH) == Z_STREAM_END;
    length = ended ? uint32_t(stream->total_out) : inLength;
    return ended;
}

bool ZlibDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    z_stream* stream = states.Inflater();
    if (stream == nullptr) return false;
    stream->next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream->avail_in = inLength;
    stream->next_out = static_cast<Bytef*>(out);
    stream->avail_out = length;
    const bool ended = inflate(stream, Z_FINISH) == Z_STREAM_END;
    length = uint32_t(stream->total_out);
    return ended;
}

}  // namespace System_SComp
