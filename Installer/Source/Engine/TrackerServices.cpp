#include "Engine/TrackerServices.h"

#include "Engine/ServiceSlot.h"

namespace Corvalde::Installer {

namespace {
TrackerServices& StandIn()
{
    // Constructed at the first call, which is why the slot can be given a function instead of an
    // existing object.
    static StandInTrackerServices standIn;
    return standIn;
}
ServiceSlot<TrackerServices> slot{StandIn};
}  // namespace

TrackerServices* SetTrackerServices(TrackerServices* services) { return slot.Set(services); }

TrackerServices& GetTrackerServices() { return slot.Get(); }

namespace Tracker {
void SendMessage(const char* text) { GetTrackerServices().SendMessage(text); }
void SendStatus(int32_t stage, int32_t status, int32_t error) { GetTrackerServices().SendStatus(stage, status, error); }
void SetAppName(const char* code) { GetTrackerServices().SetAppName(code); }
void SetLocale(const char* locale) { GetTrackerServices().SetLocale(locale); }
void SetVersion(const char* text) { GetTrackerServices().SetVersion(text); }
}  // namespace Tracker

}  // namespace Corvalde::Installer
