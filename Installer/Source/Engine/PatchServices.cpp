/*
 * Holds the patch services in use and the answers given until others are installed. These answers
 * live in the base class, so an implementation that overrides only some methods keeps them for the
 * rest, including the planning error.
 */
#include "Engine/PatchServices.h"

#include "Engine/GlobalSymbolTables.h"
#include "Engine/ServiceSlot.h"

namespace Corvalde::Installer {

namespace {
PatchServices& StandIn()
{
    static StandInPatchServices standIn;
    return standIn;
}
ServiceSlot<PatchServices> slot{StandIn};
}  // namespace

STL::String PatchServices::GetUninstallLocation() { return STL::String(); }

STL::String PatchServices::GetLogTitle() { return Global::InstallerProductData().Expand("{DisplayProductName}"); }

InstallerResult PatchServices::GeneratePatchFileList()
{
    return {kResultError, "No patch planner is installed. (GeneratePatchFileList)"};
}

PatchServices* SetPatchServices(PatchServices* services) { return slot.Set(services); }

PatchServices& GetPatchServices() { return slot.Get(); }

}  // namespace Corvalde::Installer
