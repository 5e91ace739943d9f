#include "App/Services.h"

#include <cstring>

#include "App/InstallLocations.h"
#include "App/InstallLog.h"
#include "App/InstallerDataFiles.h"
#include "App/StartUp.h"
#include "Engine/InstallerData.h"
#include "App/InstallerPaths.h"
#include "App/LauncherConnection.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Platform/TreeRemoval.h"

namespace Corvalde::Installer {
namespace {

constexpr std::size_t kPathSize = 1024;

// Accepts both forms, because callers may pass installer paths with "\" as well as POSIX paths
// with "/".
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

InstallerResult Services::CheckFreeDiskSpace(const char* path, const char* productName, const char* key,
                                             uint64_t bytes)
{
    return CheckFreeSpaceOfFolder(path, productName, key, bytes);
}

// A refused request still returns success, so a caller can tell it from a finished deletion only
// by the log line. Errors are kept for a path that does not fit and for a removal that failed. The
// last parameter is ignored.
InstallerResult Services::DeleteFolderTree(const char* base, const char* name, int32_t)
{
    if (base == nullptr) base = "";
    if (name == nullptr) name = "";
    // An undefined "{OriginalInstallPath}" stays as its key and an empty
    // install folder makes the sub-folder a root folder: either would
    // delete outside the installation, as would the root itself.
    if (base[0] == '\0' || !IsSeparator(base[0]) || std::strchr(base, '{') != nullptr || NamesNoSubFolder(base)) {
        Log::Printf(0, "Installer.log", "DeleteFolderTree: refused base folder \"%s\"\n", base);
        return MakeSuccessResult();
    }
    // The base has passed by now, so the name must not lead back to it or climb out of it.
    if (NamesNoSubFolder(name) || HasParentComponent(name)) {
        Log::Printf(0, "Installer.log", "DeleteFolderTree: refused sub-folder \"%s\" of \"%s\"\n", name, base);
        return MakeSuccessResult();
    }
    // A pair that does not fit is reported and nothing is removed; a shortened path could name a
    // different folder.
    char joined[kPathSize];
    if (File::JoinPath(joined, sizeof joined, base, name) == nullptr)
        return InstallerResult{kResultError, FormatUIString("Path too long: \"%s\". (DeleteFolderTree)", base)};
    // The checks above accept either separator, but the walk makes system calls, which know only
    // "/".
    const STL::String target = ToPosixPath(STL::String(joined));
    Platform::TreeRemoval walk;
    if (Platform::RemoveTree(target.c_str(), walk)) return MakeSuccessResult();
    return InstallerResult{kResultError,
                           FormatUIString("Could not delete \"%s\". (DeleteFolderTree)", walk.firstFailure.c_str())};
}

STL::String Services::GetInstallerPath()
{
    STL::String path = InstallerPaths::Global().GetInstallerPath();
    return path.empty() ? StandInApplicationServices::GetInstallerPath() : path;
}

STL::String Services::FindVolumeByName(const char* volumeName, const char* relativePath)
{
    return InstallerPaths::FindVolumeByName(volumeName, relativePath);
}

void Services::EndInstallerDownload() { StartUp::EndInstallerDownload(); }

void Services::PauseInstallerDownload() { StartUp::PauseInstallerDownload(); }

STL::String Services::ResolveInstallerDataPath(const char* name, InstallerResult& status, bool extract)
{
    return DataFiles::ResolveInstallerDataPath(name, status, extract);
}

InstallerResult Services::ExtractInstallerDataFile(const char* name, int32_t extractAll, int32_t phase, int32_t)
{
    return DataFiles::ExtractInstallerDataFile(name, extractAll != 0, phase);
}

InstallerResult Services::OpenInternalArchive(QPKArchive& archive, int32_t phase, int32_t)
{
    return DataFiles::OpenInternalArchive(archive, phase);
}

STL::String Services::GetTempDataFolder() { return DataFiles::GetTempDataFolder(); }

void Services::DeleteTempDataFolder() { DataFiles::DeleteTempDataFolder(); }

STL::String Services::GetInstallLogPath(HtmlInstallLog& log) { return GetInstallLogPathFor(log); }

STL::String Services::GetInstallScriptPath() { return StartUp::GetInstallScriptPath(); }

InstallerResult Services::LoadInstallLogTemplates(HtmlInstallLog& log, const char* path)
{
    return LoadInstallLogTemplatesFor(log, path);
}

bool Services::IsAutostartInstall() { return InstallerPaths::Global().IsAutostartInstall(); }

ApplicationServices* InstallApplicationServices()
{
    // Built on the first call and kept until the process exits, so the pointer registered below
    // stays valid for the whole run.
    static Services services;
    SetLauncherConnectionFactory(&CreateChannelLauncherConnection);
    SetInstallerDataFinder(&DataFiles::FindInstallerDataInArchive);
    return SetApplicationServices(&services);
}

}  // namespace Corvalde::Installer
