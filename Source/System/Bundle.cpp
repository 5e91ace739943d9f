// The application bundle's location, for Errors/ and the logs beside it.
#include "Corvalde/Sys/Process.h"

#include "Corvalde/Sys/Memory.h"
#include "Corvalde/Sys/String.h"
#include "Platform/Bundle.h"

namespace Corvalde::Process {

// Finds the application bundle's path and the folder that holds it. GetBundleDirectory cuts down
// what GetBundlePath returns, and both leave an empty string in a usable buffer on failure.
bool GetBundlePath(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size < 1) return false;
    if (Platform::GetBundlePath(buffer, size)) return true;
    buffer[0] = '\0';
    return false;
}

bool GetBundleDirectory(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size < 1) return false;
    char* work = static_cast<char*>(Memory::Allocate(size, 0, __FILE__, __LINE__, "BundleDirectory"));
    bool ok = GetBundlePath(work, size);
    if (ok) {
        const char* slash = String::FindLastChar(work, '/', size);
        if (slash == nullptr) {
            ok = false;
        } else {
            // The slash is kept so that callers can append a name directly: "/Apps/X.app" has it
            // at 5, so length is 6 and "/Apps/" is copied.
            const std::size_t length = static_cast<std::size_t>(slash - work) + 1;
            String::Copy(buffer, work, length + 1);
        }
    }
    if (!ok) buffer[0] = '\0';
    Memory::Free(work);
    return ok;
}

}  // namespace Corvalde::Process
