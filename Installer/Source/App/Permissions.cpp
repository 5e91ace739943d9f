#include "App/Permissions.h"

#include <sys/stat.h>

#include "App/Services.h"
#include "Corvalde/Sys/Log.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

bool CheckPosixPermissions(const char* path, uint32_t rights, uint32_t permissionClass)
{
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0) return true;
    const uint32_t mode = static_cast<uint32_t>(status.st_mode) & 07777;
    switch (rights) {
        case kRightRead: return (mode & permissionClass * 4) != 0;
        case kRightWrite:
        case kRightWriteAlternate: return (mode & permissionClass * 2) != 0;
        case kRightExecute: return (mode & permissionClass) != 0;
        default: return true;
    }
}

InstallerResult Services::EnsureInstallFolderPermissions()
{
    STL::String folder = ToPosixPath(GetInstallerState().installFolder);
    // Without its trailing "/", but "/" stays itself.
    std::size_t end = folder.size();
    while (end > 1 && folder[end - 1] == '/') --end;
    folder.resize(end);
    // Opening the tree to everyone would let any local user change the
    // game's files, so the request is only noted.
    if (!CheckPosixPermissions(folder.c_str(), kRightWrite, kPermissionOthers))
        Log::Printf(0, "Installer.log",
                    "EnsureInstallFolderPermissions: %s is not writable by others; left as it is, nothing is made "
                    "writable by everyone\n",
                    folder.c_str());
    return MakeSuccessResult();
}

}  // namespace Corvalde::Installer
