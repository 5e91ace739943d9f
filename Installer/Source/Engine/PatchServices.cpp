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

namespace Version {

void VersionNumber::SetInvalid()
{
    for (int32_t& part : parts) part = -1;
}

bool ReadBundleVersion(const char* bundlePath, VersionNumber& version)
{
    return GetPatchServices().ReadBundleVersion(bundlePath, version);
}

}  // namespace Version

bool StandInPatchServices::ReadBundleVersion(const char*, Version::VersionNumber&) { return false; }

PatchServices* SetPatchServices(PatchServices* services) { return slot.Set(services); }

PatchServices& GetPatchServices() { return slot.Get(); }

}  // namespace Corvalde::Installer
