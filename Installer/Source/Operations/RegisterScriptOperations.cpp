/*
 * Fills the operation registry with one entry per script element class. Each entry ties a name to
 * two factories, the first for an opening element and the second for a closing one, and every line
 * here gives exactly one of them and null for the other. The names are plain strings, so the
 * compiler checks the class in the template argument but not that the name agrees with the element
 * tables.
 */
#include "Operations/RegisterScriptOperations.h"

#include "Engine/OperationRegistry.h"
#include "Operations/BeginInstall.h"
#include "Operations/BeginNonfatal.h"
#include "Operations/CreateAddRemoveProgramsEntry.h"
#include "Operations/CreateFolder.h"
#include "Operations/CreateRegistryKey.h"
#include "Operations/CreateShortcut.h"
#include "Operations/CreateUninstallData.h"
#include "Operations/DeleteFile.h"
#include "Operations/InstallDirectX.h"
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
#include "Operations/RegisterFileAssociation.h"
#include "Operations/RegisterInGamesExplorer.h"
#include "Operations/RemoveRegistryKey.h"
#include "Operations/RequestCD.h"
#include "Operations/UpdateUninstallData.h"
#include "Operations/WindowsFirewallAddApp.h"

namespace Corvalde::Installer {

void RegisterScriptOperations()
{
    // One line per class, by the factory kind its element needs:
    //     OperationRegistry::RegisterClass("Name", CreateWithAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("Name", CreateWithoutAttributes<Name>, nullptr);
    //     OperationRegistry::RegisterClass("CloseName", nullptr, CreateClosing<CloseName>);
    OperationRegistry::RegisterClass("OpenArchive", CreateWithAttributes<OpenArchive>, nullptr);
    // A closing element is an operation of its own, with its own class and phases, so a block
    // needs two entries; with this one left out, the opening name would still be registered but
    // the closing one would not.
    OperationRegistry::RegisterClass("CloseArchive", nullptr, CreateClosing<CloseArchive>);
    // BeginInstall, OpenPass and BeginNonfatal are the opening classes that go through the factory
    // without attributes; one that is to read attributes from the script belongs with
    // CreateWithAttributes.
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
    // This pair does not follow the Open and Close naming: RequestCD starts the block and CloseCD
    // ends it, clearing the source path and the current disc that RequestCD set.
    OperationRegistry::RegisterClass("RequestCD", CreateWithAttributes<RequestCD>, nullptr);
    OperationRegistry::RegisterClass("CloseCD", nullptr, CreateClosing<CloseCD>);
    OperationRegistry::RegisterClass("CreateFolder", CreateWithAttributes<CreateFolder>, nullptr);
    OperationRegistry::RegisterClass("DeleteFile", CreateWithAttributes<DeleteFile>, nullptr);
    OperationRegistry::RegisterClass("CreateShortcut", CreateWithAttributes<CreateShortcut>, nullptr);
    OperationRegistry::RegisterClass("CreateRegistryKey", CreateWithAttributes<CreateRegistryKey>, nullptr);
    // Its Execute does nothing and the deletion waits for Postflight, so the element's position in
    // the script does not make it delete during the execute phase.
    OperationRegistry::RegisterClass("RemoveRegistryKey", CreateWithAttributes<RemoveRegistryKey>, nullptr);
    OperationRegistry::RegisterClass("CreateAddRemoveProgramsEntry", CreateWithAttributes<CreateAddRemoveProgramsEntry>,
                                     nullptr);
    OperationRegistry::RegisterClass("UpdateAddRemoveProgramsVersion",
                                     CreateWithAttributes<UpdateAddRemoveProgramsVersion>, nullptr);
    // This class and the two tasks below have no effect when they run, but they stay registered so
    // that scripts holding their elements can still be parsed. Their shared base GamesExplorerTask
    // gets no entry: RegisterTask is pure virtual there, so no object of it can be created.
    OperationRegistry::RegisterClass("RegisterInGamesExplorer", CreateWithAttributes<RegisterInGamesExplorer>, nullptr);
    OperationRegistry::RegisterClass("GamesExplorerPlayTask", CreateWithAttributes<GamesExplorerPlayTask>, nullptr);
    OperationRegistry::RegisterClass("GamesExplorerSupportTask", CreateWithAttributes<GamesExplorerSupportTask>,
                                     nullptr);
    OperationRegistry::RegisterClass("RegisterFileAssociation", CreateWithAttributes<RegisterFileAssociation>, nullptr);
    OperationRegistry::RegisterClass("WindowsFirewallAddApp", CreateWithAttributes<WindowsFirewallAddApp>, nullptr);
    OperationRegistry::RegisterClass("InstallDirectX", CreateWithAttributes<InstallDirectX>, nullptr);
    OperationRegistry::RegisterClass("CreateUninstallData", CreateWithAttributes<CreateUninstallData>, nullptr);
    // UpdateUninstallData rewrites the uninstall file that stood before the current pass and skips
    // itself when there is none, so it does not replace CreateUninstallData for a first install.
    OperationRegistry::RegisterClass("UpdateUninstallData", CreateWithAttributes<UpdateUninstallData>, nullptr);
}

}  // namespace Corvalde::Installer
