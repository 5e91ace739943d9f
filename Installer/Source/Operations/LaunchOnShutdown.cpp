/*
 * Joins a script's path to the target folder and stores it in the installer state as the command
 * to run at shutdown. Validate has to come before Postflight, because it reads the option that
 * makes Postflight leave the command unset; Execute does nothing.
 */
#include "Operations/LaunchOnShutdown.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/Symbols.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<LaunchOnShutdown>> LaunchOnShutdown::kAttributes[] = {
    {"path", &LaunchOnShutdown::SetPathText},
    {nullptr, nullptr},
};

InstallerResult LaunchOnShutdown::SetPathText(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult LaunchOnShutdown::Validate()
{
    if (path.empty())
        return {kResultError,
                FormatLocalizedMessage("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)")};
    // Only emptiness counts: any text in the option turns the launch off, even "0".
    skip = GetOption(kOptionSkipPostLaunch)[0] != '\0';
    return {};
}

InstallerResult LaunchOnShutdown::Execute() { return {}; }

// The target folder as it stands here in this phase.
InstallerResult LaunchOnShutdown::Postflight()
{
    if (skip) return {};
    const STL::String command = GetInstallerState().targetPath + path;
    GetInstallerState().SetLaunchOnShutdownCommand(command.c_str());
    return {};
}

}  // namespace Corvalde::Installer
