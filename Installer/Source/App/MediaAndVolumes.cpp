#include "App/MediaAndVolumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace Corvalde::Installer {

uint32_t ClearFileCreationMask()
{
    // The kernel reports the mask without our having to set it.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6 && mask <= 0777) return static_cast<uint32_t>(mask);
    }
    // Kernels before 4.7 lack the field: read it by setting it back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<uint32_t>(mask);
}

uint64_t GetVolumeSizeOfPath(const char* path)
{
    if (path == nullptr || path[0] == '\0') return 0;
    std::string current = path;
    for (;;) {
        struct statvfs volume;
        if (::statvfs(current.c_str(), &volume) == 0)
            return static_cast<uint64_t>(volume.f_blocks) * static_cast<uint64_t>(volume.f_frsize);
        if (errno != ENOENT && errno != ENOTDIR) return 0;
        const std::size_t slash = current.find_last_of('/');
        if (slash == std::string::npos || current == "/") return 0;
        // "/x" walks up to "/" itself.
        current.resize(slash == 0 ? 1 : slash);
    }
}

uint64_t GetWorkingVolumeSize()
{
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) return 0;
    return GetVolumeSizeOfPath(folder);
}

}  // namespace Corvalde::Installer
