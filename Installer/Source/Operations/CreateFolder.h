// create_folder: a folder inside the current target folder.
//
// The operation only registers the folder with the conflict manager in its
// conflict check; the manager makes it before the preflight phase, removes
// it on a rollback and reports it to the uninstall data.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/ConflictResolution.h"
#include "Engine/UninstallInfo.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class CreateFolder : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<CreateFolder>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Execute() override;

    InstallerResult SetPath(const char* value);
    InstallerResult SetConflict(const char* value);
    InstallerResult SetUninstall(const char* value);
    InstallerResult SetOptionMessage(const char* value);
    InstallerResult SetGrantEveryone(const char* value);
    InstallerResult SetOptional(const char* value);

    ConflictResolution conflict;
    // Installer form, joined to the target folder as it stands.
    STL::String path;
    UninstallInfo uninstall;
    // Kept with the folder's record; no layer below makes anything
    // writable by everyone, so it only costs a log line.
    bool grantEveryone = true;
    // Every conflict-check failure becomes a success that keeps its text.
    bool optional = false;
};

}  // namespace Corvalde::Installer
