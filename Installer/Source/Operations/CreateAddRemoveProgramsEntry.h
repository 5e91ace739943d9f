// add_remove_programs and update_add_remove_programs_version: the product's
// entry in the system's list of installed programs, handed to the platform
// in the postflight phase. Validation of add_remove_programs adds the
// uninstall_add_remove_programs line of the uninstall data.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class CreateAddRemoveProgramsEntry : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<CreateAddRemoveProgramsEntry>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    InstallerResult SetProduct(const char* value);
    InstallerResult SetIconPath(const char* value);
    InstallerResult SetUninstallerPath(const char* value);

    // The uninstall line of a product; no length limit.
    static STL::String MakeUninstallLine(const STL::String& product);

    STL::String product;
    // Below the target folder.
    STL::String iconPath;
    // Below the uninstall folder.
    STL::String uninstallerPath;
};

class UpdateAddRemoveProgramsVersion : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<UpdateAddRemoveProgramsVersion>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    InstallerResult SetProduct(const char* value);
    InstallerResult SetVersion(const char* value);

    STL::String version;
    STL::String product;
};

}  // namespace Corvalde::Installer
