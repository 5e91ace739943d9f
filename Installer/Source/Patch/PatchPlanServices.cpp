/*
 * Answers the engine's patch questions by forwarding its calls to the planner's own functions and
 * the patch cache; InstallPatchPlanServices registers the object that does so.
 */
#include "Patch/PatchPlanServices.h"

#include "Patch/GeneratePatchFileList.h"
#include "Patch/InstalledProduct.h"
#include "Patch/PatchCache.h"
#include "Patch/PlanText.h"

namespace Corvalde::Installer {

STL::String PatchPlanServices::GetUninstallLocation() { return PatchList::GetUninstallLocation(); }

STL::String PatchPlanServices::GetLogTitle() { return PatchList::GetLogTitle(); }

InstallerResult PatchPlanServices::GeneratePatchFileList(Quarry::Archive*) { return PatchList::GeneratePatchFileList(); }

void PatchPlanServices::StartPatchCache() { PatchOnDemand::Cache::Start(); }

PatchServices* InstallPatchPlanServices()
{
    // A static object, because the engine keeps using the pointer after this call returns; a
    // repeated call registers the same object again.
    static PatchPlanServices services;
    return SetPatchServices(&services);
}

}  // namespace Corvalde::Installer
