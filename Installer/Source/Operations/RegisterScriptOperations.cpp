#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/CreateUninstallData.h"
#include "Operations/OperationFramework.h"
#include "Operations/UpdateUninstallData.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("CreateUninstallData", CreateWithAttributes<CreateUninstallData>, nullptr);
    OperationRegistry::RegisterClass("UpdateUninstallData", CreateWithAttributes<UpdateUninstallData>, nullptr);
}

}  // namespace Corvalde::Installer
