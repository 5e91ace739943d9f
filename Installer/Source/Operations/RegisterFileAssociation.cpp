/*
 * Takes in the attributes of a file association and does nothing further with them: each setter
 * expands its value through the run's symbols into a string member, and validation and execution
 * both return an empty result.
 */
#include "Operations/RegisterFileAssociation.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"

namespace Corvalde::Installer {

// The null pair ends the table, so a new attribute goes above it.
const AttributeEntry<AttributeHandler<RegisterFileAssociation>> RegisterFileAssociation::kAttributes[] = {
    {"extension", &RegisterFileAssociation::SetExtension},
    {"file_type", &RegisterFileAssociation::SetFileType},
    {"executable", &RegisterFileAssociation::SetExecutable},
    {"icon_index", &RegisterFileAssociation::SetIconIndex},
    {nullptr, nullptr},
};

// The defaults are taken when the object is created, before a setter can run, so an omitted
// attribute keeps the state's text as it was then.
RegisterFileAssociation::RegisterFileAssociation()
    : extension(GetInstallerState().fileAssociationExtension),
      fileType(GetInstallerState().fileAssociationFileType),
      executable(GetInstallerState().fileAssociationExecutable),
      iconIndex(GetInstallerState().fileAssociationIconIndex)
{
}

InstallerResult RegisterFileAssociation::SetExtension(const char* value)
{
    extension = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterFileAssociation::SetFileType(const char* value)
{
    fileType = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterFileAssociation::SetExecutable(const char* value)
{
    executable = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterFileAssociation::SetIconIndex(const char* value)
{
    iconIndex = Global::Symbols().Expand(value);
    return {};
}

InstallerResult RegisterFileAssociation::Validate() { return {}; }

InstallerResult RegisterFileAssociation::Execute() { return {}; }

}  // namespace Corvalde::Installer
