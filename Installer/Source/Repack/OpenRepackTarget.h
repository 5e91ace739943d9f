// The repack_into element's start tag: makes the target that the repack
// elements inside the block write their outputs through.
//
// 1. Every phase but validation creates a fresh target of the block's type
//    (a plain file, a data or resource fork, or an archive member) and
//    makes it the current one; the end tag releases it.
// 2. Blocks do not nest: while a target is current the create step fails
//    and leaves that target to its own end tag, since replacing it would
//    leave an archive target neither flushed nor closed.
// 3. An archive's container is the target folder joined with the container
//    text, in "/" form; a join that does not fit is an error, never a cut
//    path. The conflict check registers that archive file.
// 4. The targets keep a pointer to the uninstall field, so the operation
//    outlives them: operations live until the list is deleted.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/ConflictResolution.h"
#include "Engine/FileOperation.h"
#include "Engine/UninstallInfo.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class OpenRepackTarget : public FileOperation {
public:
    enum Type : int32_t {
        kTypeNotGiven = 0,
        kTypeQPK = 1,
        kTypeFile = 2,
        kTypeFork = 3,
    };

    static const AttributeEntry<AttributeHandler<OpenRepackTarget>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Preflight() override;
    InstallerResult Preload() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    // Matched exactly, unexpanded; an unknown text leaves the type as it was.
    InstallerResult SetRepackType(const char* value);
    InstallerResult SetContainer(const char* value);
    InstallerResult SetConflict(const char* value);
    InstallerResult SetUninstall(const char* value);
    InstallerResult SetOptions(const char* value);

    // The archive's path: the target folder joined with the container, in
    // "/" form; false when the join does not fit the path limit.
    bool GetContainerPath(STL::String& out) const;

    int32_t type = kTypeNotGiven;
    ConflictResolution conflict;
    UninstallInfo uninstall;
    // Relative to the target folder, installer form.
    STL::String container;
    // Handed to the target as they stand.
    STL::String options;

private:
    // Creates the target and makes it current.
    InstallerResult InternalExecute();
};

}  // namespace Corvalde::Installer
