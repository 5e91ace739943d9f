// create_uninstall_data: the uninstall data file of a fresh installation,
// listing every file and folder the run created or replaced, the lines the
// other operations added while they validated, and the localisation texts
// an uninstaller shows.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class CreateUninstallData : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<CreateUninstallData>> kAttributes[];

    InstallerResult SetPath(const char* value);

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    // Registers the file with type defer, so the uninstaller removes it last.
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;

    // Below the target folder, installer form.
    STL::String path;
};

}  // namespace Corvalde::Installer
