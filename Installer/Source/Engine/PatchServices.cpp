#include "Engine/PatchServices.h"

#include <atomic>

namespace Corvalde::Installer {

namespace {
// Built on first use, so that static initialisers elsewhere may call.
PatchServices& StandIn()
{
    static StandInPatchServices standIn;
    return standIn;
}
std::atomic<PatchServices*> installed{nullptr};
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

PatchServices* SetPatchServices(PatchServices* services)
{
    PatchServices* previous = installed.exchange(services);
    return previous != nullptr ? previous : &StandIn();
}

PatchServices& GetPatchServices()
{
    PatchServices* services = installed.load();
    return services != nullptr ? *services : StandIn();
}

}  // namespace Corvalde::Installer
