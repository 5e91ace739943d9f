// A program in the target folder that the application starts when it quits.
// The postflight phase stores the command; a later element replaces it, and
// the skippostlaunch option leaves it out.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class LaunchOnShutdown : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<LaunchOnShutdown>> kAttributes[];

    InstallerResult SetPathText(const char* value);

    // Also reads the option that turns the launch off.
    InstallerResult Validate() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    // Relative to the target folder, installer form.
    STL::String path;
    bool skip = false;
};

}  // namespace Corvalde::Installer
