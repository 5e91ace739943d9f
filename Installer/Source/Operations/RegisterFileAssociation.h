// register_file_association: a file-type association of the other desktop
// platform, parsed and checked for shared scripts; every phase succeeds.
// Each field starts from the installer state's default of its kind.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/FileOperation.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class RegisterFileAssociation : public FileOperation {
public:
    static const AttributeEntry<AttributeHandler<RegisterFileAssociation>> kAttributes[];

    RegisterFileAssociation();

    InstallerResult Validate() override;
    InstallerResult Execute() override;

    InstallerResult SetExtension(const char* value);
    InstallerResult SetFileType(const char* value);
    InstallerResult SetExecutable(const char* value);
    InstallerResult SetIconIndex(const char* value);

    STL::String extension;
    STL::String fileType;
    STL::String executable;
    STL::String iconIndex;
};

}  // namespace Corvalde::Installer
