/*
 * Turns option text into a file operation code and a call number, and sets up the fault layer with
 * them. Parsing only fills the caller's variables; arming or watching then installs the layer,
 * adds the rule and last narrows it for creates. The rules and counts live in the fault layer, so
 * a count is read back from there by code.
 */
#include "FaultOption.h"

#include "Corvalde/Sys/FileStack.h"
#include "Support/FaultLayer.h"
#include "ToolFrame.h"

namespace Toolframe {

namespace File = Corvalde::File;
using Corvalde::Test::FaultLayer;

bool FaultOperationCode(const std::string& name, uint32_t& code)
{
    static const struct {
        const char* name;
        uint32_t code;
    } kOperations[] = {{"move", File::kOpMove},
                       {"delete", File::kOpDelete},
                       {"rmdir", File::kOpRemoveDirectory},
                       {"mkdir", File::kOpCreateDirectory},
                       {"create", File::kOpOpen}};
    for (const auto& operation : kOperations)
        if (name == operation.name) {
            code = operation.code;
            return true;
        }
    return false;
}

bool ParseFaultOption(const std::string& text, uint32_t& code, uint32_t& n)
{
    const std::size_t colon = text.find(':');
    uint64_t number = 0;
    // The name is looked up first, so move:0 fails with code already set but n untouched. The
    // upper bound keeps the cast below lossless.
    if (colon == std::string::npos || !FaultOperationCode(text.substr(0, colon), code) ||
        !ParseUnsigned(text.substr(colon + 1), number) || number == 0 || number > 0xFFFFFFFFu)
        return false;
    n = static_cast<uint32_t>(number);
    return true;
}

void NarrowToCreates(uint32_t code)
{
    if (code == File::kOpOpen) FaultLayer::MatchMode(code, File::kOpenExisting, 0);
}

void ArmFault(uint32_t code, uint32_t n)
{
    FaultLayer::Install();
    FaultLayer::FailCall(code, n);
    NarrowToCreates(code);
}

void WatchCalls(uint32_t code)
{
    FaultLayer::Install();
    FaultLayer::Watch(code);
    NarrowToCreates(code);
}

uint32_t CountedCalls(uint32_t code)
{
    return FaultLayer::Count(code);
}

}  // namespace Toolframe
