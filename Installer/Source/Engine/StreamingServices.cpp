/*
 * Forwards the engine's streaming calls to the implementation held in one slot, which is read anew
 * for each call. Installing another one swaps a pointer and does not wait: a call already running
 * stays with the implementation it began with, so that object has to outlive such calls.
 */
#include "Engine/StreamingServices.h"

#include "Engine/ServiceSlot.h"

namespace Corvalde::Installer {

namespace {
StreamingServices& StandIn()
{
    // Built on the first call, with the thread-safe initialisation that C++ gives local statics.
    static StandInStreamingServices standIn;
    return standIn;
}
// The constexpr constructor makes the slot ready before dynamic initialisers run in other sources.
ServiceSlot<StreamingServices> slot{StandIn};
}  // namespace

// The result is not null even on the first installation, so a caller can keep it and pass it back
// later to restore the earlier state.
StreamingServices* SetStreamingServices(StreamingServices* services) { return slot.Set(services); }

StreamingServices& GetStreamingServices() { return slot.Get(); }

bool IsStreamingInitialized() { return GetStreamingServices().IsStreamingInitialized(); }
uint32_t GetStreamingQueueLength(int32_t priorityClass)
{
    return GetStreamingServices().GetStreamingQueueLength(priorityClass);
}
void SetStreamingRateLimit(uint32_t limit, uint32_t steps) { GetStreamingServices().SetStreamingRateLimit(limit, steps); }
void InstallURLCache() { GetStreamingServices().InstallURLCache(); }
void SetStreamingBackgroundDownload(bool enable, int32_t flag)
{
    GetStreamingServices().SetStreamingBackgroundDownload(enable, flag);
}
void ClearStreamingRequests() { GetStreamingServices().ClearStreamingRequests(); }
STL::String GetStreamingStatistics() { return GetStreamingServices().GetStreamingStatistics(); }
bool PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag)
{
    return GetStreamingServices().PreloadArchivedFile(file, priorityClass, flag);
}

bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                         const char* dataDirectory, bool strict)
{
    return GetStreamingServices().InitializeStreaming(manifest, storageFile, instanceTag, dataDirectory, strict);
}
int32_t ProbeUrlStatus(const char* url, uint32_t timeoutMilliseconds)
{
    return GetStreamingServices().ProbeUrlStatus(url, timeoutMilliseconds);
}

}  // namespace Corvalde::Installer
