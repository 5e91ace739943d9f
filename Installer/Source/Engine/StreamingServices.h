// What the engine asks of the streaming file layer, which serves archives
// from HTTP servers. The layer installs its implementation when it starts;
// until then streaming is off and every call does nothing.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"

struct QFileHandle;

namespace Corvalde::Installer {

class StreamingServices {
public:
    virtual ~StreamingServices() = default;

    virtual bool IsStreamingInitialized() = 0;
    // Requests waiting in the queue of one priority class (0 to 6).
    virtual uint32_t GetStreamingQueueLength(int32_t priorityClass) = 0;
    // Download rate limit; the per-step quota is limit / steps.
    virtual void SetStreamingRateLimit(uint32_t limit, uint32_t steps) = 0;
    virtual void InstallURLCache() = 0;
    // enable wakes the background downloads; false cancels queued ones.
    virtual void SetStreamingBackgroundDownload(bool enable, int32_t flag) = 0;
    virtual void ClearStreamingRequests() = 0;
    // The usage text (per-server counts) for the usage statistics.
    virtual STL::String GetStreamingStatistics() = 0;
    // Asks for the byte range of an archive member ahead of its use, in a
    // priority class (0 to 6); false when the request is refused.
    virtual bool PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag) = 0;
    // Starts the layer from a manifest beside the installer; false when it
    // cannot start.
    virtual bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                                     const char* dataDirectory, bool strict) = 0;
    // The HTTP status of a GET of url, waited for up to timeout; 0 when no
    // request was started or none answered.
    virtual int32_t ProbeUrlStatus(const char* url, uint32_t timeoutMilliseconds) = 0;
};

// Streaming is off.
class StandInStreamingServices : public StreamingServices {
public:
    bool IsStreamingInitialized() override { return false; }
    uint32_t GetStreamingQueueLength(int32_t) override { return 0; }
    void SetStreamingRateLimit(uint32_t, uint32_t) override {}
    void InstallURLCache() override {}
    void SetStreamingBackgroundDownload(bool, int32_t) override {}
    void ClearStreamingRequests() override {}
    STL::String GetStreamingStatistics() override { return STL::String(); }
    // Local data needs no fetching, so every request is granted.
    bool PreloadArchivedFile(QFileHandle*, int32_t, uint32_t) override { return true; }
    bool InitializeStreaming(const char*, const char*, const char*, const char*, bool) override { return false; }
    int32_t ProbeUrlStatus(const char*, uint32_t) override { return 0; }
};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
StreamingServices* SetStreamingServices(StreamingServices* services);
StreamingServices& GetStreamingServices();

// The calls of engine code, forwarded to the installed services.
bool IsStreamingInitialized();
uint32_t GetStreamingQueueLength(int32_t priorityClass);
void SetStreamingRateLimit(uint32_t limit, uint32_t steps);
void InstallURLCache();
void SetStreamingBackgroundDownload(bool enable, int32_t flag);
void ClearStreamingRequests();
STL::String GetStreamingStatistics();
bool PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag);
bool InitializeStreaming(const char* manifest, const char* storageFile, const char* instanceTag,
                         const char* dataDirectory, bool strict);
int32_t ProbeUrlStatus(const char* url, uint32_t timeoutMilliseconds);

}  // namespace Corvalde::Installer
