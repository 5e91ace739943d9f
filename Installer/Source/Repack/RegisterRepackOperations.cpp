#include "Repack/RegisterRepackOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

void RegisterRepackOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
}

}  // namespace Corvalde::Installer
