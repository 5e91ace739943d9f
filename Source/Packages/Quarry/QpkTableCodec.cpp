// The decompressor behind compressed archive tables: the sector
// decompressor, which must produce exactly the table's size.
#include "Quarry/QpkFormat.h"
#include "Quarry/SComp.h"

namespace Corvalde::Quarry {

TableDecompressor DefaultTableDecompressor()
{
    return [](uint8_t* out, uint32_t size, const uint8_t* in, uint32_t inSize) {
        uint32_t length = size;
        return System_SComp::Decompress(out, length, in, inSize) && length == size;
    };
}

}  // namespace Corvalde::Quarry
