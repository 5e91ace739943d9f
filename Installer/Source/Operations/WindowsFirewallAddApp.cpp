/*
 * Turns two script attributes into stored text and checks that both are there. The attribute table
 * pairs each attribute name with its setter, the setters expand symbols in the value, and Validate
 * then looks at the expanded text.
 */
#include "Operations/WindowsFirewallAddApp.h"

#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {

const AttributeEntry<AttributeHandler<WindowsFirewallAddApp>> WindowsFirewallAddApp::kAttributes[] = {
    {"display_name", &WindowsFirewallAddApp::SetDisplayName},
    {"executable", &WindowsFirewallAddApp::SetExecutable},
    {nullptr, nullptr},
};

InstallerResult WindowsFirewallAddApp::SetDisplayName(const char* value)
{
    displayName = Global::Symbols().Expand(value);
    return {};
}

InstallerResult WindowsFirewallAddApp::SetExecutable(const char* value)
{
    executable = Global::Symbols().Expand(value);
    return {};
}

// An attribute that was given but expanded to nothing is refused like one that was left out. The
// executable is tested first, so it is the one reported when both are empty.
InstallerResult WindowsFirewallAddApp::Validate()
{
    if (executable.empty())
        return {kResultError, FormatLocalizedMessage("Executable left unspecified. {ContactTechSupport} "
                                                     "(WindowsFirewallAddApp::Validate)")};
    if (displayName.empty())
        return {kResultError, FormatLocalizedMessage("Display name left unspecified. {ContactTechSupport} "
                                                     "(WindowsFirewallAddApp::Validate)")};
    return {};
}

InstallerResult WindowsFirewallAddApp::Execute() { return {}; }

}  // namespace Corvalde::Installer
