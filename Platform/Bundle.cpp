/*
 * Finds the application bundle from the environment or by walking up from the executable. Paths go
 * out through Store, which copies the whole text or leaves an empty string, so none is cut short.
 */
#include "Platform/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Corvalde::Platform {
namespace {

bool Store(const std::string& text, char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) return false;
    // Empty text counts as a failure, so a caller can pass "" to clear the buffer and return false
    // in one step.
    if (text.empty() || text.size() + 1 > size) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool IsBundle(const std::string& folder)
{
    struct stat info;
    const std::string plist = folder + "/Contents/Info.plist";
    // stat follows links, so a linked Info.plist counts, but a folder of that name does not.
    return ::stat(plist.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool GetExecutablePath(char* buffer, std::size_t size)
{
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (resolved == nullptr) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return false;
    }
    const bool ok = Store(resolved, buffer, size);
    std::free(resolved);
    return ok;
}

bool FindBundle(const char* executablePath, char* buffer, std::size_t size)
{
    if (executablePath == nullptr || executablePath[0] == '\0') return Store("", buffer, size);
    std::string folder = executablePath;
    for (;;) {
        const std::size_t slash = folder.find_last_of('/');
        // From /opt/App/bin/tool the walk tries /opt/App/bin, /opt/App and /opt; the slash at 0
        // then ends it, so the root is not tried.
        if (slash == std::string::npos || slash == 0) break;
        folder.resize(slash);
        if (IsBundle(folder)) return Store(folder, buffer, size);
    }
    return Store(executablePath, buffer, size);
}

bool GetBundlePath(char* buffer, std::size_t size)
{
    const char* configured = std::getenv(kBundlePathVariable);
    // Taken without a look at the disk; one that is too long fails here and does not fall back to
    // the executable.
    if (configured != nullptr && configured[0] != '\0') return Store(configured, buffer, size);
    char executable[PATH_MAX];
    if (!GetExecutablePath(executable, sizeof executable)) return Store("", buffer, size);
    return FindBundle(executable, buffer, size);
}

}  // namespace Corvalde::Platform
