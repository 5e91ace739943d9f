// An install script from memory, parsed into the real element classes: every
// factory and attribute handler of the script operations sees the input.
// Nothing is run.
#include <cstddef>
#include <cstdint>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/OperationList.h"
#include "Operations/RegisterScriptOperations.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Corvalde::Installer::RegisterScriptOperations();
    Corvalde::Installer::Conditions& conditions = Corvalde::Installer::GetConditions();
    for (const char* name : {"true_condition", "and_true_condition", "or_true_condition", "MacOS"})
        conditions.SetRunCondition(name, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace I = Corvalde::Installer;
    I::Global::Symbols().Reset();
    I::OperationList list;
    {
        I::FileListParser parser(list);
        parser.LoadXMLFromMemory(data, uint32_t(size));
    }
    list.Clear();
    return 0;
}
