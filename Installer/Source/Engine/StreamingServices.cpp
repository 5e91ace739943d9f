#include "Engine/StreamingServices.h"

#include <atomic>

namespace Corvalde::Installer {

namespace {
// Built on first use, so that static initialisers elsewhere may call.
StreamingServices& StandIn()
{
    static StandInStreamingServices standIn;
    return standIn;
}
std::atomic<StreamingServices*> installed{nullptr};
}  // namespace

StreamingServices* SetStreamingServices(StreamingServices* services)
{
    StreamingServices* previous = installed.exchange(services);
    return previous != nullptr ? previous : &StandIn();
}

StreamingServices& GetStreamingServices()
{
    StreamingServices* services = installed.load();
    return services != nullptr ? *services : StandIn();
}

bool IsStreamingInitialized() { return GetStreamingServices().IsStreamingInitialized(); }
void SetStreamingRateLimit(uint32_t limit, uint32_t steps) { GetStreamingServices().SetStreamingRateLimit(limit, steps); }
void InstallURLCache() { GetStreamingServices().InstallURLCache(); }
void SetStreamingBackgroundDownload(bool enable, int32_t flag)
{
    GetStreamingServices().SetStreamingBackgroundDownload(enable, flag);
}
void ClearStreamingRequests() { GetStreamingServices().ClearStreamingRequests(); }
STL::String GetStreamingStatistics() { return GetStreamingServices().GetStreamingStatistics(); }

}  // namespace Corvalde::Installer
