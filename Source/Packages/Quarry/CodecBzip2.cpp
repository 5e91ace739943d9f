// bzip2 glue: the library's buffer-to-buffer calls.
#include <bzlib.h>

#include "Quarry/SComp.h"

namespace System_SComp {

bool Bzip2Compress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    unsigned int produced = length;
    const int rc = BZ2_bzBuffToBuffCompress(static_cast<char*>(out), &produced,
                                            static_cast<char*>(const_cast<void*>(in)), inLength, 9, 0, 0);
    if (rc != BZ_OK) {
        length = inLength;  // also when the output is full: no gain
        return false;
    }
    length = produced;
    return true;
}

bool Bzip2Decompress(void* out, uint32_t& length, const void* in, uint32_t inLength)
{
    unsigned int produced = length;
    const int rc = BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &produced,
                                              static_cast<char*>(const_cast<void*>(in)), inLength, 0, 0);
    if (rc != BZ_OK) return false;
    length = produced;
    return true;
}

// Streams the decoder through a window of its own, counting what it gives,
// so the length is learnt without a buffer of the claimed size.
bool Bzip2DecodedLength(const void* in, uint32_t inLength, uint32_t limit, uint32_t& length)
{
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
    stream.next_in = static_cast<char*>(const_cast<void*>(in));
    stream.avail_in = inLength;
    char window[65536];
    uint64_t total = 0;
    int rc = BZ_OK;
    while (rc == BZ_OK && total <= limit) {
        stream.next_out = window;
        stream.avail_out = sizeof window;
        rc = BZ2_bzDecompress(&stream);
        total += sizeof window - stream.avail_out;
        // Input used up without the stream's end: a cut stream.
        if (rc == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) rc = BZ_UNEXPECTED_EOF;
    }
    BZ2_bzDecompressEnd(&stream);
    if (rc != BZ_STREAM_END || total > limit) return false;
    length = uint32_t(total);
    return true;
}

}  // namespace System_SComp
