// The engine's streaming services, forwarded to the streaming layer.
#include "Streaming/EngineStreamingServices.h"

#include "Streaming/Streaming.h"
#include "URL/DownloadURL.h"

namespace Corvalde::Installer {

bool EngineStreamingServices::IsStreamingInitialized() { return Streaming::IsStreamingInitialized(); }

uint32_t EngineStreamingServices::GetStreamingQueueLength(int32_t priorityClass)
{
    if (priorityClass < 0) return 0;
    return Streaming::GetStreamingQueueLength(uint32_t(priorityClass));
}

void EngineStreamingServices::SetStreamingRateLimit(uint32_t limit, uint32_t steps)
{
    Streaming::SetStreamingRateLimit(limit, steps);
}

void EngineStreamingServices::InstallURLCache() { URL::InstallURLCache(); }

void EngineStreamingServices::SetStreamingBackgroundDownload(bool enable, int32_t flag)
{
    Streaming::SetStreamingBackgroundDownload(enable, flag != 0);
}

void EngineStreamingServices::ClearStreamingRequests() { Streaming::ClearStreamingRequests(); }

STL::String EngineStreamingServices::GetStreamingStatistics()
{
    const std::string text = Streaming::GetStreamingStatistics();
    return STL::String(text.c_str());
}

bool EngineStreamingServices::PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag)
{
    if (priorityClass < 0) return false;
    return Streaming::PreloadArchivedFile(file, uint32_t(priorityClass), flag != 0);
}

void InstallStreamingServices()
{
    static EngineStreamingServices services;
    SetStreamingServices(&services);
}

}  // namespace Corvalde::Installer
