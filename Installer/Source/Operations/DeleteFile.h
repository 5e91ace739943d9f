// delete: a file, an empty folder or a whole folder tree below the current
// target (or source) folder.
//
// The conflict check registers the deletion with the conflict manager,
// which removes the objects when it commits the pass and can undo the
// plan until then. What is decided here: the kind of object expected, when
// a missing one is acceptable, and when a folder counts as empty.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class DeleteFile : public FileOperation {
public:
    enum Type : int32_t {
        kFile = 0,
        kFolder = 1,
        kRecursiveFolder = 2,
    };

    static const AttributeEntry<AttributeHandler<DeleteFile>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;

    // "file", "folder" or "recursive_folder", exactly; anything else keeps
    // the type and is an error.
    InstallerResult SetType(const char* value);
    InstallerResult SetPath(const char* value);
    InstallerResult SetWarning(const char* value);
    InstallerResult SetOptional(const char* value);
    InstallerResult SetUseSourcePath(const char* value);

    // Installer form, joined to the base folder as it stands; empty names
    // the base folder itself.
    STL::String path;
    // What the conflict check reports unless something worse comes up.
    InstallerResult presetResult;
    // Nothing there at the end of the pass is fine, and so is a folder that
    // is not empty: nothing is deleted then.
    bool optional = false;
    bool useSourcePath = false;
    int32_t type = kFile;
};

}  // namespace Corvalde::Installer
