// windows_firewall_add_app: a firewall exception of the other desktop
// platform. Only its two names are checked; every other phase succeeds.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class WindowsFirewallAddApp : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<WindowsFirewallAddApp>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult Execute() override;

    InstallerResult SetDisplayName(const char* value);
    InstallerResult SetExecutable(const char* value);

    STL::String displayName;
    STL::String executable;
};

}  // namespace Corvalde::Installer
