/*
 * Turns a location keyword into a folder and keeps it in the installer state, where the operations
 * between the start and end tags find it. Parsing stores just the keyword's number; each phase
 * method then goes through Resolve, which looks the folder up and hands it to the virtual SetPath.
 * The source and target classes differ only in which state field they write or clear. The closing
 * classes mirror this through Clear and ClearPath.
 */
#include "Operations/OpenSourceOrTargetPath.h"

#include <cstring>

#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/PlatformHooks.h"

namespace Corvalde::Installer {
namespace {

struct LocationName {
    const char* text;
    OpenSourceOrTargetPath::Location value;
};

// A new keyword needs an entry here and a case in FolderOf. With the entry alone the tag still
// parses, but Resolve then fails with the unknown location message.
constexpr LocationName kLocationNames[] = {
    {"root", OpenSourceOrTargetPath::kLocationRoot},
    {"user", OpenSourceOrTargetPath::kLocationUser},
    {"uninstall", OpenSourceOrTargetPath::kLocationUninstall},
    {"desktop", OpenSourceOrTargetPath::kLocationDesktop},
    {"start_menu", OpenSourceOrTargetPath::kLocationStartMenu},
    {"start_menu_user", OpenSourceOrTargetPath::kLocationStartMenuUser},
    {"start_menu_user_root", OpenSourceOrTargetPath::kLocationStartMenuUserRoot},
    {"my_documents_user", OpenSourceOrTargetPath::kLocationMyDocumentsUser},
    {"appdata_user", OpenSourceOrTargetPath::kLocationAppDataUser},
    {"appdata_common", OpenSourceOrTargetPath::kLocationAppDataCommon},
};

// The folder text of a location; false for a value outside the table.
bool FolderOf(int32_t location, STL::String& folder)
{
    const InstallerState& state = GetInstallerState();
    // The root location succeeds with an empty text, so callers must test the return value and not
    // the folder for emptiness. On false, the folder is left untouched.
    switch (location) {
        case OpenSourceOrTargetPath::kLocationRoot: folder.clear(); return true;
        case OpenSourceOrTargetPath::kLocationUser: folder = state.installFolder; return true;
        case OpenSourceOrTargetPath::kLocationUninstall: folder = state.uninstallFolder; return true;
        case OpenSourceOrTargetPath::kLocationDesktop: folder = GetDesktopFolder(); return true;
        case OpenSourceOrTargetPath::kLocationStartMenu: folder = GetStartMenuFolder(); return true;
        case OpenSourceOrTargetPath::kLocationStartMenuUser: folder = GetStartMenuUserFolder(); return true;
        case OpenSourceOrTargetPath::kLocationStartMenuUserRoot: folder = GetStartMenuUserRootFolder(); return true;
        case OpenSourceOrTargetPath::kLocationMyDocumentsUser: folder = GetMyDocumentsFolder(); return true;
        case OpenSourceOrTargetPath::kLocationAppDataUser: folder = GetAppDataUserFolder(); return true;
        case OpenSourceOrTargetPath::kLocationAppDataCommon: folder = GetAppDataCommonFolder(); return true;
        default: return false;
    }
}

}  // namespace

// Both names set the same field, so if a tag carries both, the last accepted keyword decides.
const AttributeEntry<AttributeHandler<OpenSourceOrTargetPath>> OpenSourceOrTargetPath::kAttributes[] = {
    {"location", &OpenSourceOrTargetPath::SetLocation},
    {"destination", &OpenSourceOrTargetPath::SetLocation},
    {nullptr, nullptr},
};

InstallerResult OpenSourceOrTargetPath::SetLocation(const char* value)
{
    for (const LocationName& name : kLocationNames) {
        if (std::strcmp(name.text, value) == 0) {
            location = name.value;
            return {};
        }
    }
    return {kResultError, FormatUIString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value)};
}

InstallerResult OpenSourceOrTargetPath::Validate()
{
    // Tested before Resolve so that a missing attribute gets its own message; FolderOf has no case
    // for this value and would report it as an unknown location.
    if (location == kLocationNotGiven)
        return {kResultError, FormatLocalizedMessage(
                                  "Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)")};
    // Resolved here too, so the operations after it validate against it.
    return Resolve();
}

InstallerResult OpenSourceOrTargetPath::ConflictCheck() { return Resolve(); }
InstallerResult OpenSourceOrTargetPath::Preflight() { return Resolve(); }
InstallerResult OpenSourceOrTargetPath::Preload() { return Resolve(); }
InstallerResult OpenSourceOrTargetPath::Execute() { return Resolve(); }
InstallerResult OpenSourceOrTargetPath::Postflight() { return Resolve(); }

InstallerResult OpenSourceOrTargetPath::Resolve()
{
    STL::String folder;
    // Returning before SetPath leaves the folder already in the installer state as it was.
    if (!FolderOf(location, folder))
        return {kResultError, "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)"};
    SetPath(folder);
    return {};
}

// The shared helper works on std::string, so its result is copied into the state's string type.
// For example, "C:/Games" gets a backslash appended, "C:/Games/" stays unchanged, and the empty
// root folder stays empty, which keeps paths appended to it as they stand.
STL::String OpenSourceOrTargetPath::WithSeparator(const STL::String& folder)
{
    const std::string text = FolderWithSeparator(folder.c_str());
    return STL::String(text.data(), text.size());
}

void OpenSourcePath::SetPath(const STL::String& folder) { GetInstallerState().sourcePath = WithSeparator(folder); }
void OpenTargetPath::SetPath(const STL::String& folder) { GetInstallerState().targetPath = WithSeparator(folder); }

// Clearing during validation too means that operations after the end tag are validated against the
// same empty folder they meet in the later phases.
InstallerResult CloseSourceOrTargetPath::Validate() { return Clear(); }
InstallerResult CloseSourceOrTargetPath::ConflictCheck() { return Clear(); }
InstallerResult CloseSourceOrTargetPath::Preflight() { return Clear(); }
InstallerResult CloseSourceOrTargetPath::Preload() { return Clear(); }
InstallerResult CloseSourceOrTargetPath::Execute() { return Clear(); }
InstallerResult CloseSourceOrTargetPath::Postflight() { return Clear(); }

InstallerResult CloseSourceOrTargetPath::Clear()
{
    ClearPath();
    return {};
}

void CloseSourcePath::ClearPath() { GetInstallerState().sourcePath.clear(); }
void CloseTargetPath::ClearPath() { GetInstallerState().targetPath.clear(); }

}  // namespace Corvalde::Installer
