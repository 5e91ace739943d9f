// The special folders, found (and made when missing) by the platform layer.
// The caller's buffer must hold at least 1024 bytes; a path that does not
// fit it is refused rather than cut. A failure sets last file error 8.
#include "Corvalde/Sys/FileStack.h"
#include "Corvalde/Sys/Path.h"
#include "Platform/SpecialFolders.h"

namespace Corvalde::File {
namespace {

constexpr std::size_t kMinimumSize = 1024;

bool Find(Platform::SpecialFolder folder, char* buffer, std::size_t size)
{
    if (buffer != nullptr && size >= kMinimumSize) {
        if (Platform::FindFolder(folder, true, buffer, size)) return true;
    }
    if (buffer != nullptr && size != 0) buffer[0] = '\0';
    SetLastError(8);
    return false;
}

}  // namespace

bool GetSharedFolder(char* buffer, std::size_t size)
{
    return Find(Platform::SpecialFolder::SharedUserData, buffer, size);
}

bool GetTemporaryItemsFolder(char* buffer, std::size_t size)
{
    return Find(Platform::SpecialFolder::TemporaryItems, buffer, size);
}

bool GetPreferencesFolder(char* buffer, std::size_t size)
{
    return Find(Platform::SpecialFolder::Preferences, buffer, size);
}

bool GetMachineSharedFolder(char* buffer, std::size_t size)
{
    return Find(Platform::SpecialFolder::MachineShared, buffer, size);
}

}  // namespace Corvalde::File
