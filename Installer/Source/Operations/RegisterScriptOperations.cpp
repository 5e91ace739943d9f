#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/CreateAddRemoveProgramsEntry.h"
#include "Operations/CreateRegistryKey.h"
#include "Operations/InstallDirectX.h"
#include "Operations/OperationFramework.h"
#include "Operations/RegisterFileAssociation.h"
#include "Operations/RegisterInGamesExplorer.h"
#include "Operations/RemoveRegistryKey.h"
#include "Operations/WindowsFirewallAddApp.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("CreateRegistryKey", CreateWithAttributes<CreateRegistryKey>, nullptr);
    OperationRegistry::RegisterClass("RemoveRegistryKey", CreateWithAttributes<RemoveRegistryKey>, nullptr);
    OperationRegistry::RegisterClass("CreateAddRemoveProgramsEntry", CreateWithAttributes<CreateAddRemoveProgramsEntry>,
                                     nullptr);
    OperationRegistry::RegisterClass("UpdateAddRemoveProgramsVersion",
                                     CreateWithAttributes<UpdateAddRemoveProgramsVersion>, nullptr);
    OperationRegistry::RegisterClass("RegisterInGamesExplorer", CreateWithAttributes<RegisterInGamesExplorer>, nullptr);
    OperationRegistry::RegisterClass("GamesExplorerPlayTask", CreateWithAttributes<GamesExplorerPlayTask>, nullptr);
    OperationRegistry::RegisterClass("GamesExplorerSupportTask", CreateWithAttributes<GamesExplorerSupportTask>,
                                     nullptr);
    OperationRegistry::RegisterClass("RegisterFileAssociation", CreateWithAttributes<RegisterFileAssociation>, nullptr);
    OperationRegistry::RegisterClass("WindowsFirewallAddApp", CreateWithAttributes<WindowsFirewallAddApp>, nullptr);
    OperationRegistry::RegisterClass("InstallDirectX", CreateWithAttributes<InstallDirectX>, nullptr);
}

}  // namespace Corvalde::Installer
