// The well-known folders that script locations name ("desktop",
// "my_documents_user", "start_menu", "appdata_user" and their kin), asked of
// the platform through one interface.
// The same interface carries the platform's steps of the add/remove-programs
// entry and of the DirectX runtime, which scripts shared with another
// platform ask for.
//
// The application installs its own implementation at start-up; until then
// the stand-in below answers. The free functions forward to whichever is
// installed, so operations never name an implementation. Every call may
// come from the engine or the install thread.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class PlatformHooks {
public:
    virtual ~PlatformHooks() = default;

    // In installer form ending in "\"; "" when there is none.
    virtual STL::String GetDesktopFolder() = 0;
    // Ends in "\"; the install folder when there is none.
    virtual STL::String GetMyDocumentsFolder() = 0;
    virtual STL::String GetStartMenuFolder() = 0;
    virtual STL::String GetStartMenuUserFolder() = 0;
    virtual STL::String GetStartMenuUserRootFolder() = 0;
    virtual STL::String GetAppDataUserFolder() = 0;
    virtual STL::String GetAppDataCommonFolder() = 0;
    // The shortcut name of a script as a path below the target folder.
    virtual STL::String MapShortcutFolder(const char* text) = 0;
    // The product's entry in the system's list of installed programs.
    virtual InstallerResult PlatformCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                                 const char* uninstallerPath, const char* targetFolder,
                                                                 const char* displayedVersion) = 0;
    virtual InstallerResult PlatformUpdateAddRemoveProgramsVersion(const char* product, const char* version) = 0;
    // Installs the runtime of at least major.minor; restart is set when the
    // machine must restart before the game runs.
    virtual InstallerResult PlatformInstallDirectX(uint32_t major, uint32_t minor, const char* versionText,
                                                   bool& restart) = 0;
};

// The Linux answers. This desktop has no start menu and keeps no
// application data apart from the game, so those locations are the install
// folder (empty before one is chosen). The desktop and the user's data
// folder come from the XDG user and base directories, read at each call;
// neither is ever created. A folder reached through a symbolic link is
// given as the real folder: an operation's target below a link would be
// taken for a file and nothing would be made there.
class StandInPlatformHooks : public PlatformHooks {
public:
    // The desktop's real path in installer form with a trailing "\"; ""
    // when the folder does not exist.
    STL::String GetDesktopFolder() override;
    // The user data folder's real POSIX path followed by "\", when it
    // exists and its path has at most 1023 characters; else the install
    // folder.
    STL::String GetMyDocumentsFolder() override;
    STL::String GetStartMenuFolder() override;
    STL::String GetStartMenuUserFolder() override;
    STL::String GetStartMenuUserRootFolder() override;
    STL::String GetAppDataUserFolder() override;
    STL::String GetAppDataCommonFolder() override;
    // Shortcuts go where the script puts them: the text unchanged.
    STL::String MapShortcutFolder(const char* text) override;
    // This desktop keeps no list of installed programs and needs no
    // runtime set-up: {0, ""}, nothing done, restart left false.
    InstallerResult PlatformCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                         const char* uninstallerPath, const char* targetFolder,
                                                         const char* displayedVersion) override;
    InstallerResult PlatformUpdateAddRemoveProgramsVersion(const char* product, const char* version) override;
    InstallerResult PlatformInstallDirectX(uint32_t major, uint32_t minor, const char* versionText,
                                           bool& restart) override;
};

// Installs hooks (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
PlatformHooks* SetPlatformHooks(PlatformHooks* hooks);
PlatformHooks& GetPlatformHooks();

// The calls of engine code and operations, forwarded to the installed hooks.
STL::String GetDesktopFolder();
STL::String GetMyDocumentsFolder();
STL::String GetStartMenuFolder();
STL::String GetStartMenuUserFolder();
STL::String GetStartMenuUserRootFolder();
STL::String GetAppDataUserFolder();
STL::String GetAppDataCommonFolder();
STL::String MapShortcutFolder(const char* text);
InstallerResult PlatformCreateAddRemoveProgramsEntry(const char* product, const char* iconPath,
                                                     const char* uninstallerPath, const char* targetFolder,
                                                     const char* displayedVersion);
InstallerResult PlatformUpdateAddRemoveProgramsVersion(const char* product, const char* version);
InstallerResult PlatformInstallDirectX(uint32_t major, uint32_t minor, const char* versionText, bool& restart);

// The modes that code shared with another platform asks about (the patch
// planner's and the repack jobs') never hold here.
bool AlwaysFalseModeQuery();
// The step that the patch planner calls while it defines registry symbols;
// nothing is done on this platform.
void EmptyPlatformHook();
// The process id that the hello to the launcher carries.
uint32_t GetInstallerProcessId();

}  // namespace Corvalde::Installer
