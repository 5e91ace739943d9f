// A symbol file from memory, read as the localisation file and as product
// data.
#include <cstddef>
#include <cstdint>

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace I = Corvalde::Installer;
    for (const char* element : {"localization", "product_data"}) {
        I::SymbolTable table;
        I::SymbolTableParser parser(table, element, true);
        parser.LoadXMLFromMemory(data, uint32_t(size));
    }
    return 0;
}
