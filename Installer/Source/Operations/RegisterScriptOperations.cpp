#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/LaunchOnShutdown.h"
#include "Operations/MustExist.h"
#include "Operations/OpenBasePath.h"
#include "Operations/OpenSourceOrTargetPath.h"
#include "Operations/OperationFramework.h"
#include "Operations/PadInstallSize.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("OpenBasePath", CreateWithAttributes<OpenBasePath>, nullptr);
    OperationRegistry::RegisterClass("CloseBasePath", nullptr, CreateClosing<CloseBasePath>);
    OperationRegistry::RegisterClass("OpenSourcePath", CreateWithAttributes<OpenSourcePath>, nullptr);
    OperationRegistry::RegisterClass("CloseSourcePath", nullptr, CreateClosing<CloseSourcePath>);
    OperationRegistry::RegisterClass("OpenTargetPath", CreateWithAttributes<OpenTargetPath>, nullptr);
    OperationRegistry::RegisterClass("CloseTargetPath", nullptr, CreateClosing<CloseTargetPath>);
    OperationRegistry::RegisterClass("MustExist", CreateWithAttributes<MustExist>, nullptr);
    OperationRegistry::RegisterClass("PadInstallSize", CreateWithAttributes<PadInstallSize>, nullptr);
    OperationRegistry::RegisterClass("LaunchOnShutdown", CreateWithAttributes<LaunchOnShutdown>, nullptr);
}

}  // namespace Corvalde::Installer
