#include "Engine/TrackerServices.h"

#include <atomic>

namespace Corvalde::Installer {

namespace {
// Built on first use, so that static initialisers elsewhere may call.
TrackerServices& StandIn()
{
    static StandInTrackerServices standIn;
    return standIn;
}
std::atomic<TrackerServices*> installed{nullptr};
}  // namespace

TrackerServices* SetTrackerServices(TrackerServices* services)
{
    TrackerServices* previous = installed.exchange(services);
    return previous != nullptr ? previous : &StandIn();
}

TrackerServices& GetTrackerServices()
{
    TrackerServices* services = installed.load();
    return services != nullptr ? *services : StandIn();
}

namespace Tracker {
void SendMessage(const char* text) { GetTrackerServices().SendMessage(text); }
void SendStatus(int32_t stage, int32_t status, int32_t error) { GetTrackerServices().SendStatus(stage, status, error); }
void SetAppName(const char* code) { GetTrackerServices().SetAppName(code); }
void SetLocale(const char* locale) { GetTrackerServices().SetLocale(locale); }
void SetVersion(const char* text) { GetTrackerServices().SetVersion(text); }
}  // namespace Tracker

}  // namespace Corvalde::Installer
