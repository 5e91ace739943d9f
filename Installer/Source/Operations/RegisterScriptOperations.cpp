#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"
#include "Operations/RequestCD.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("RequestCD", CreateWithAttributes<RequestCD>, nullptr);
    OperationRegistry::RegisterClass("CloseCD", nullptr, CreateClosing<CloseCD>);
}

}  // namespace Corvalde::Installer
