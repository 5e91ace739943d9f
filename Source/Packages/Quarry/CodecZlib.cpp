// zlib glue: one deflate or inflate call over whole blocks, with the
// thread's codec workspace as allocator.
#include <zlib.h>

#include "CodecWorkspace.h"
#include "Quarry/SComp.h"

namespace System_SComp {
namespace {

voidpf ZAlloc(voidpf, uInt items, uInt size)
{
    return Workspace::Allocate(items, size);
}

void ZFree(voidpf, voidpf address)
{
    Workspace::Free(address);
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

}  // namespace

bool ZlibCompress(void* out, uint32_t& length, const void* in, uint32_t inLength, uint8_t level)
{
    Workspace::BeginCodecCall();
    z_stream stream{};
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    if (deflateInit2(&stream, DeflateLevel(level), Z_DEFLATED, WindowBits(inLength), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        length = inLength;
        return false;
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inLength;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = length;
    const bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
    length = ended ? uint32_t(stream.total_out) : inLength;
    deflateEnd(&stream);
    return ended;
}

bool ZlibDecompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    Workspace::BeginCodecCall();
    z_stream stream{};
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream.avail_in = inLength;
    stream.next_out = static_cast<Bytef*>(out);
    stream.avail_out = length;
    const bool ended = inflate(&stream, Z_FINISH) == Z_STREAM_END;
    length = uint32_t(stream.total_out);
    inflateEnd(&stream);
    return ended;
}

}  // namespace System_SComp
