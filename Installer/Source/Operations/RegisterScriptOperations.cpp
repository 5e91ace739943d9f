#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/CreateFolder.h"
#include "Operations/CreateShortcut.h"
#include "Operations/DeleteFile.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("CreateFolder", CreateWithAttributes<CreateFolder>, nullptr);
    OperationRegistry::RegisterClass("DeleteFile", CreateWithAttributes<DeleteFile>, nullptr);
    OperationRegistry::RegisterClass("CreateShortcut", CreateWithAttributes<CreateShortcut>, nullptr);
}

}  // namespace Corvalde::Installer
