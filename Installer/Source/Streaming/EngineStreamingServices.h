// The engine's streaming services over the streaming file layer: each call
// goes one to one to the layer's own. The adapter holds no state.
#pragma once

#include "Engine/StreamingServices.h"

namespace Corvalde::Installer {

class EngineStreamingServices : public StreamingServices {
public:
    bool IsStreamingInitialized() override;
    uint32_t GetStreamingQueueLength(int32_t priorityClass) override;
    void SetStreamingRateLimit(uint32_t limit, uint32_t steps) override;
    void InstallURLCache() override;
    // flag: the rate meter's reset flag.
    void SetStreamingBackgroundDownload(bool enable, int32_t flag) override;
    void ClearStreamingRequests() override;
    STL::String GetStreamingStatistics() override;
    bool PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag) override;
    bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                             const char* dataDirectory, bool strict) override;
    // A synchronous GET; the body is read and dropped.
    int32_t ProbeUrlStatus(const char* url, uint32_t timeoutMilliseconds) override;
};

// Installs the process's adapter with SetStreamingServices; the program
// calls it once at start.
void InstallStreamingServices();

}  // namespace Corvalde::Installer
