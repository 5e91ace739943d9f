// patchtool macho section FILE SEGMENT SECTION
//
// Prints offset=, size= and text= (the section's text up to its first zero
// byte) of the section in the slice the reader uses.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Corvalde/Sys/File.h"
#include "ToolFrame.h"
#include "Version/MachO.h"

namespace Toolframe {
namespace {

namespace File = Corvalde::File;
namespace V = Corvalde::Version;

int MachOGroup(const Arguments& args)
{
    if (args.size() != 4 || args[0] != "section") return Usage("macho section FILE SEGMENT SECTION");
    File::Handle file = nullptr;
    if (!File::Open(args[1].c_str(), File::kModeReadExisting, file)) return BadInput("cannot open %s", args[1].c_str());
    uint64_t offset = 0;
    uint32_t size = 0;
    std::string text;
    const bool found = V::FindMachOSection(file, args[2].c_str(), args[3].c_str(), offset, size) &&
                       V::ReadMachOSection(text, file, args[2].c_str(), args[3].c_str());
    File::Close(file);
    if (!found) {
        std::fprintf(stderr, "%s: no section %s/%s in %s\n", ToolName(), args[2].c_str(), args[3].c_str(),
                     args[1].c_str());
        return kFailed;
    }
    std::printf("offset=%" PRIu64 "\nsize=%u\ntext=%s\n", offset, size, text.c_str());
    return kOk;
}

TOOL_GROUP("macho", "a section of a Mach-O file (macho section FILE SEGMENT SECTION)", MachOGroup);

}  // namespace
}  // namespace Toolframe
