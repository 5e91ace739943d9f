#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/BeginInstall.h"
#include "Operations/BeginNonfatal.h"
#include "Operations/CreateUninstallData.h"
#include "Operations/LaunchOnShutdown.h"
#include "Operations/Message.h"
#include "Operations/MustExist.h"
#include "Operations/OpenArchive.h"
#include "Operations/OpenBasePath.h"
#include "Operations/OpenPass.h"
#include "Operations/OpenSourceOrTargetPath.h"
#include "Operations/OperationFramework.h"
#include "Operations/PadInstallSize.h"
#include "Operations/ProgressMessage.h"
#include "Operations/RequestCD.h"
#include "Operations/UpdateUninstallData.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("OpenArchive", CreateWithAttributes<OpenArchive>, nullptr);
    OperationRegistry::RegisterClass("CloseArchive", nullptr, CreateClosing<CloseArchive>);
    OperationRegistry::RegisterClass("BeginInstall", CreateWithoutAttributes<BeginInstall>, nullptr);
    OperationRegistry::RegisterClass("FinishInstall", nullptr, CreateClosing<FinishInstall>);
    OperationRegistry::RegisterClass("OpenPass", CreateWithoutAttributes<OpenPass>, nullptr);
    OperationRegistry::RegisterClass("BeginNonfatal", CreateWithoutAttributes<BeginNonfatal>, nullptr);
    OperationRegistry::RegisterClass("EndNonfatal", nullptr, CreateClosing<EndNonfatal>);
    OperationRegistry::RegisterClass("Flunk", CreateWithAttributes<Flunk>, nullptr);
    OperationRegistry::RegisterClass("Warn", CreateWithAttributes<Warn>, nullptr);
    // The element table's name for it; the engine's namespace already
    // holds the name Installer, so the class cannot carry it.
    OperationRegistry::RegisterClass("Installer::Log", CreateWithAttributes<InstallerLog>, nullptr);
    OperationRegistry::RegisterClass("ProgressMessage", CreateWithAttributes<ProgressMessage>, nullptr);
    OperationRegistry::RegisterClass("OpenBasePath", CreateWithAttributes<OpenBasePath>, nullptr);
    OperationRegistry::RegisterClass("CloseBasePath", nullptr, CreateClosing<CloseBasePath>);
    OperationRegistry::RegisterClass("OpenSourcePath", CreateWithAttributes<OpenSourcePath>, nullptr);
    OperationRegistry::RegisterClass("CloseSourcePath", nullptr, CreateClosing<CloseSourcePath>);
    OperationRegistry::RegisterClass("OpenTargetPath", CreateWithAttributes<OpenTargetPath>, nullptr);
    OperationRegistry::RegisterClass("CloseTargetPath", nullptr, CreateClosing<CloseTargetPath>);
    OperationRegistry::RegisterClass("MustExist", CreateWithAttributes<MustExist>, nullptr);
    OperationRegistry::RegisterClass("PadInstallSize", CreateWithAttributes<PadInstallSize>, nullptr);
    OperationRegistry::RegisterClass("LaunchOnShutdown", CreateWithAttributes<LaunchOnShutdown>, nullptr);
    OperationRegistry::RegisterClass("RequestCD", CreateWithAttributes<RequestCD>, nullptr);
    OperationRegistry::RegisterClass("CloseCD", nullptr, CreateClosing<CloseCD>);
    OperationRegistry::RegisterClass("CreateUninstallData", CreateWithAttributes<CreateUninstallData>, nullptr);
    OperationRegistry::RegisterClass("UpdateUninstallData", CreateWithAttributes<UpdateUninstallData>, nullptr);
}

}  // namespace Corvalde::Installer
