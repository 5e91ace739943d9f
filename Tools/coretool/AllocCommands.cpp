// coretool alloc malloc SIZE | calloc COUNT SIZE | realloc SIZE NEWSIZE
//
// Drives the allocator replacements, so that running out of memory can be
// watched from the shell: the process stops with "Out of memory" (SIGABRT).
#include <cstdio>
#include <string>

#include "Corvalde/Sys/Memory.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Memory = Corvalde::Memory;

int AllocGroup(const Arguments& args)
{
    const char* usage = "alloc malloc SIZE | calloc COUNT SIZE | realloc SIZE NEWSIZE";
    if (args.empty()) return Usage("%s", usage);
    const std::string& command = args[0];
    uint64_t a = 0;
    uint64_t b = 0;
    if (args.size() < 2 || !ParseUnsigned(args[1], a)) return Usage("%s", usage);
    if (args.size() == 3 && !ParseUnsigned(args[2], b)) return Usage("%s", usage);

    void* block = nullptr;
    uint64_t bytes = 0;
    if (command == "malloc" && args.size() == 2) {
        block = Memory::Malloc(a, __FILE__, __LINE__);
        bytes = a;
    } else if (command == "calloc" && args.size() == 3) {
        block = Memory::Calloc(a, b, __FILE__, __LINE__);
        bytes = a * b;
    } else if (command == "realloc" && args.size() == 3) {
        block = Memory::Realloc(Memory::Malloc(a, __FILE__, __LINE__), b, __FILE__, __LINE__);
        bytes = b;
    } else {
        return Usage("%s", usage);
    }
    std::printf("allocated=%llu\n", static_cast<unsigned long long>(bytes));
    Memory::Free(block);
    return kOk;
}

TOOL_GROUP("alloc", "core allocator replacements: malloc, calloc, realloc", AllocGroup);

}  // namespace
}  // namespace Toolframe
