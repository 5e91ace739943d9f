// An install script from memory: the script parser with the recording
// operation under every class name and a few run conditions set, then the
// listing of what it made.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Engine/Conditions.h"
#include "Engine/FileListParser.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/OperationList.h"
#include "RecordingOperation.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Corvalde::Installer::Testing::RegisterRecordingForAllClasses();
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
    const std::string listing = I::Testing::DescribeOperations(list);
    (void)listing;
    list.Clear();
    return 0;
}
