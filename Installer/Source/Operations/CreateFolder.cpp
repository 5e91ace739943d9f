/*
 * Turns script attributes into one folder registration with the conflict manager. The setters
 * expand symbols first and then store or parse the value, Validate checks the uninstall settings,
 * and ConflictCheck joins the path to the current target folder and registers it for the current
 * pass. The later phases have nothing left to do.
 */
#include "Operations/CreateFolder.h"

#include "Corvalde/Sys/Log.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<CreateFolder>> CreateFolder::kAttributes[] = {
    {"path", &CreateFolder::SetPath},
    {"conflict", &CreateFolder::SetConflict},
    {"uninstall", &CreateFolder::SetUninstall},
    {"option_message", &CreateFolder::SetOptionMessage},
    {"grant_everyone", &CreateFolder::SetGrantEveryone},
    {"optional", &CreateFolder::SetOptional},
    {nullptr, nullptr},
};

InstallerResult CreateFolder::SetPath(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateFolder::SetConflict(const char* value)
{
    // Parse fills the conflict field and its result goes straight back, so a value it rejects
    // fails the attribute.
    return ConflictResolution::Parse(conflict, Global::Symbols().Expand(value).c_str());
}

InstallerResult CreateFolder::SetUninstall(const char* value)
{
    return uninstall.SetUninstallType(Global::Symbols().Expand(value).c_str());
}

InstallerResult CreateFolder::SetOptionMessage(const char* value)
{
    uninstall.optionMessage = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateFolder::SetGrantEveryone(const char* value)
{
    grantEveryone = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult CreateFolder::SetOptional(const char* value)
{
    optional = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult CreateFolder::Validate() { return uninstall.ValidateForFolder(); }

InstallerResult CreateFolder::ConflictCheck()
{
    InstallerState& state = GetInstallerState();
    const STL::String fullPath = state.targetPath + path;
    // The flag starts as true, so this line is logged for each folder whose script does not switch
    // it off.
    if (grantEveryone)
        Log::Printf(0, "Installer.log", "CreateFolder: %s is not made writable by everyone; the request is skipped\n",
                    ToPosixPath(fullPath).c_str());
    // The optional flag is not passed on here; it is applied to the manager's result below.
    InstallerResult result =
        GetConflictManager().AddFolderOptional(static_cast<uint32_t>(state.passNumber), fullPath.c_str(), &uninstall,
                                               conflict, false, grantEveryone);
    // Lowers warnings and errors alike; a plain message keeps its code.
    if (optional && result.code >= kResultWarning) result.code = kResultSuccess;
    return result;
}

InstallerResult CreateFolder::Preflight() { return {}; }

// The conflict manager has made the folder by now.
InstallerResult CreateFolder::Execute() { return {}; }

}  // namespace Corvalde::Installer
