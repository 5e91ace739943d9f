// coretool sysinfo: what the core knows about the machine.
#include <cinttypes>
#include <cstdio>

#include "Corvalde/Sys/System.h"
#include "ToolFrame.h"

namespace {

namespace System = Corvalde::System;

// Prints what the system layer reports about processor, memory and machine as key=value lines.
// Sysinfo takes no arguments and prints every line even when GetProcessorInfo fails; that one call
// decides the exit status.
int Sysinfo(const Toolframe::Arguments& args)
{
    if (!args.empty()) return Toolframe::Usage("sysinfo");
    // Starts zeroed, so that fields the call leaves alone print as 0 and not as garbage.
    System::ProcessorInfo info{};
    const bool ok = System::GetProcessorInfo(&info);
    const uint32_t f = info.features;
    std::printf("features=0x%" PRIx32 "\n", f);
    // The comparison reduces each masked bit to 0 or 1; a flag worth 4 would otherwise print as 4.
    std::printf("mmx=%d sse=%d sse2=%d sse3=%d sse4=%d altivec=%d\n", (f & System::kFeatureMMX) != 0,
                (f & System::kFeatureSSE) != 0, (f & System::kFeatureSSE2) != 0, (f & System::kFeatureSSE3) != 0,
                (f & System::kFeatureSSE4) != 0, (f & System::kFeatureAltiVec) != 0);
    std::printf("physical=%" PRIu32 "\n", info.physicalCount);
    std::printf("logical=%" PRIu32 "\n", info.logicalCount);
    std::printf("processors=%" PRIu32 "\n", System::GetProcessorCount());
    std::printf("frequency=%" PRIu64 "\n", System::GetProcessorFrequency());
    std::printf("memory=%" PRIu64 "\n", System::GetPhysicalMemory());
    char name[256];
    std::printf("machine=%s\n", System::GetMachineName(name, sizeof name));
    return ok ? Toolframe::kOk : Toolframe::kFailed;
}

TOOL_GROUP("sysinfo", "processor features and counts, frequency, memory and machine name", Sysinfo);

}  // namespace
