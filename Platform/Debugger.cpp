#include "Platform/Debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Corvalde::Platform {

bool IsDebuggerAttached()
{
    // Read with the C library only: this runs on the way to abort(), maybe
    // out of memory, so nothing here may allocate through the core.
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

void BreakIfDebugged()
{
    if (IsDebuggerAttached()) std::raise(SIGTRAP);
}

}  // namespace Corvalde::Platform
