#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/OpenArchive.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("OpenArchive", CreateWithAttributes<OpenArchive>, nullptr);
    OperationRegistry::RegisterClass("CloseArchive", nullptr, CreateClosing<CloseArchive>);
}

}  // namespace Corvalde::Installer
