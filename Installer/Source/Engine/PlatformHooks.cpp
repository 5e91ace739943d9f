#include "Engine/PlatformHooks.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Engine/InstallerState.h"
#include "Engine/ServiceSlot.h"
#include "Engine/StringUtilities.h"
#include "Platform/SpecialFolders.h"

namespace Corvalde::Installer {
namespace {

// The longest user data path that the location may give.
constexpr std::size_t kMaxDocumentsPath = 1023;

// Built at its first use, so it does not depend on the order in which static objects of different
// files are constructed.
PlatformHooks& StandIn()
{
    static StandInPlatformHooks standIn;
    return standIn;
}
ServiceSlot<PlatformHooks> slot{StandIn};

// Read from the state at each call, so a caller that asked before the folder was chosen must ask
// again.
STL::String InstallFolderText() { return GetInstallerState().installFolder; }

// The real path of an existing special folder, never created; "" when it
// is missing or its real path does not fit.
STL::String FindRealFolder(Platform::SpecialFolder folder)
{
    char path[PATH_MAX];
    if (!Platform::FindFolder(folder, false, path, sizeof path)) return STL::String();
    char real[PATH_MAX];
    // realpath resolves every symbolic link and needs a buffer of PATH_MAX bytes. It returns null
    // when part of the path does not exist, for example behind a dangling link.
    if (::realpath(path, real) == nullptr) return STL::String();
    return STL::String(real);
}

}  // namespace

STL::String StandInPlatformHooks::GetDesktopFolder()
{
    const STL::String folder = FindRealFolder(Platform::SpecialFolder::Desktop);
    // Returned before the separator is added, so a missing desktop stays "" and is not mistaken
    // for a root path.
    if (folder.empty()) return folder;
    return AppendCharIfMissing(ToInstallerPath(folder), '\\');
}

STL::String StandInPlatformHooks::GetMyDocumentsFolder()
{
    STL::String folder = FindRealFolder(Platform::SpecialFolder::SharedUserData);
    // The limit is checked before the separator is added: a path of 1023 characters passes and is
    // returned with 1024, while one of 1024 gives the install folder instead.
    if (folder.empty() || folder.size() > kMaxDocumentsPath) return InstallFolderText();
    // The path stays in POSIX form; only the trailing separator is the
    // installer's.
    folder += '\\';
    return folder;
}

STL::String StandInPlatformHooks::GetStartMenuFolder() { return InstallFolderText(); }
STL::String StandInPlatformHooks::GetStartMenuUserFolder() { return InstallFolderText(); }
STL::String StandInPlatformHooks::GetStartMenuUserRootFolder() { return InstallFolderText(); }
STL::String StandInPlatformHooks::GetAppDataUserFolder() { return InstallFolderText(); }
STL::String StandInPlatformHooks::GetAppDataCommonFolder() { return InstallFolderText(); }

// Null becomes "" because a string cannot be built from a null pointer.
STL::String StandInPlatformHooks::MapShortcutFolder(const char* text) { return STL::String(text != nullptr ? text : ""); }
InstallerResult StandInPlatformHooks::PlatformCreateAddRemoveProgramsEntry(const char*, const char*, const char*,
                                                                           const char*, const char*)
{
    return {};
}

InstallerResult StandInPlatformHooks::PlatformUpdateAddRemoveProgramsVersion(const char*, const char*) { return {}; }

// restart is not written here, so the caller must set it to false before the call.
InstallerResult StandInPlatformHooks::PlatformInstallDirectX(uint32_t, uint32_t, const char*, bool&) { return {}; }

PlatformHooks* SetPlatformHooks(PlatformHooks* hooks) { return slot.Set(hooks); }

PlatformHooks& GetPlatformHooks() { return slot.Get(); }

// This and the forwarders below fetch the hooks anew at each call, so newly installed hooks answer
// from the next call on.
STL::String GetDesktopFolder() { return GetPlatformHooks().GetDesktopFolder(); }
STL::String GetMyDocumentsFolder() { return GetPlatformHooks().GetMyDocumentsFolder(); }
STL::String GetStartMenuFolder() { return GetPlatformHooks().GetStartMenuFolder(); }
STL::String GetStartMenuUserFolder() { return GetPlatformHooks().GetStartMenuUserFolder(); }
STL::String GetStartMenuUserRootFolder() { return GetPlatformHooks().GetStartMenuUserRootFolder(); }
STL::String GetAppDataUserFolder() { return GetPlatformHooks().GetAppDataUserFolder(); }
STL::String GetAppDataCommonFolder() { return GetPlatformHooks().GetAppDataCommonFolder(); }
STL::String MapShortcutFolder(const char* text) { return GetPlatformHooks().MapShortcutFolder(text); }
InstallerResult PlatformCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                     const char* uninstallerPath, const char* targetFolder,
                                                     const char* displayedVersion)
{
    return GetPlatformHooks().PlatformCreateAddRemoveProgramsEntry(product, iconPath, uninstallerPath, targetFolder,
                                                                   displayedVersion);
}
InstallerResult PlatformUpdateAddRemoveProgramsVersion(const char* product, const char* version)
{
    return GetPlatformHooks().PlatformUpdateAddRemoveProgramsVersion(product, version);
}
InstallerResult PlatformInstallDirectX(uint32_t major, uint32_t minor, const char* versionText, bool& restart)
{
    return GetPlatformHooks().PlatformInstallDirectX(major, minor, versionText, restart);
}

bool AlwaysFalseModeQuery() { return false; }
void EmptyPlatformHook() {}
uint32_t GetInstallerProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace Corvalde::Installer
