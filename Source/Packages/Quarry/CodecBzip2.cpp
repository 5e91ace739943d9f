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

}  // namespace System_SComp
