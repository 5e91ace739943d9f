#include "Engine/PatchServices.h"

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

PatchServices* SetPatchServices(PatchServices* services) { return slot.Set(services); }

PatchServices& GetPatchServices() { return slot.Get(); }

}  // namespace Corvalde::Installer
