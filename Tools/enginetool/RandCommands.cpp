// enginetool rand [--seed N] [--count K]
//
// Prints K values of the installer's random numbers, each with the seed it
// leaves behind.
#include <cstdio>

#include "Engine/StringUtilities.h"
#include "ToolFrame.h"

namespace Toolframe {
namespace {

namespace Installer = Corvalde::Installer;

int RandGroup(const Arguments& args)
{
    const char* usage = "rand [--seed N] [--count K]";
    Options options(args, 0, {"--seed", "--count"});
    uint64_t seed = 0;
    uint64_t count = 1;
    if (!options.ok() || !options.positional().empty()) return Usage("%s", usage);
    if (!options.GetUnsigned("--count", count, 1)) return Usage("%s", usage);
    if (options.Has("--seed")) {
        if (!options.GetUnsigned("--seed", seed, 0) || seed > 0xFFFFFFFFu) return Usage("%s", usage);
        Installer::SetRandomSeed(static_cast<uint32_t>(seed));
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t value = Installer::RandomNumber();
        std::printf("0x%08X seed=0x%08X\n", value, Installer::GetRandomSeed());
    }
    return kOk;
}

TOOL_GROUP("rand", "the installer's pseudo-random numbers", RandGroup);

}  // namespace
}  // namespace Toolframe
