// The decompressor behind compressed archive tables.
#include "Quarry/QpkFormat.h"

namespace Corvalde::Quarry {

TableDecompressor DefaultTableDecompressor()
{
    return {};
}

}  // namespace Corvalde::Quarry
