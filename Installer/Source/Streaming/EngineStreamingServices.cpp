// The engine's streaming services, forwarded to the streaming layer.
#include "Streaming/EngineStreamingServices.h"

#include "Streaming/Streaming.h"
#include "URL/DownloadURL.h"

namespace Corvalde::Installer {

bool EngineStreamingServices::IsStreamingInitialized() { return Streaming::IsStreamingInitialized(); }

uint32_t EngineStreamingServices::GetStreamingQueueLength(int32_t priorityClass)
{
    // The layer takes an unsigned class, and -1 would turn into 4294967295, so a negative class is
    // answered here as an empty queue.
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
    // The layer takes a bool, so a flag of 2 counts as set just like 1.
    Streaming::SetStreamingBackgroundDownload(enable, flag != 0);
}

void EngineStreamingServices::ClearStreamingRequests() { Streaming::ClearStreamingRequests(); }

STL::String EngineStreamingServices::GetStreamingStatistics()
{
    // The local keeps the characters alive while they are copied into the other string type; the
    // copy ends at the first NUL.
    const std::string text = Streaming::GetStreamingStatistics();
    return STL::String(text.c_str());
}

bool EngineStreamingServices::PreloadArchivedFile(QFileHandle* file, int32_t priorityClass, uint32_t flag)
{
    // A negative class is refused before the cast could make it a huge one.
    if (priorityClass < 0) return false;
    return Streaming::PreloadArchivedFile(file, uint32_t(priorityClass), flag != 0);
}

bool EngineStreamingServices::InitializeStreaming(const char* manifest, const char* storageFile,
                                                  const char* instanceTag, const char* dataDirectory, bool strict)
{
    return Streaming::InitializeStreaming(manifest, storageFile, instanceTag, dataDirectory, strict);
}

namespace {

// Keeps the status it is told; the body is not needed.
class StatusProbe : public URL::DownloadCallback {
public:
    explicit StatusProbe(uint32_t timeout) : timeout_(timeout) {}
    // The probe lives on the stack of ProbeUrlStatus, so the download has to be over when
    // DownloadURL returns.
    bool IsSynchronous() override { return true; }
    uint32_t GetTimeout() override { return timeout_; }
    // A later code overwrites an earlier one, so the last one told is the answer.
    void OnStatusCode(int32_t code) override { status = code; }
    bool OnData(const void*, uint32_t) override { return true; }
    void OnComplete(int32_t) override {}
    int32_t status = 0;

private:
    uint32_t timeout_;
};

}  // namespace

int32_t EngineStreamingServices::ProbeUrlStatus(const char* url, uint32_t timeoutMilliseconds)
{
    // 0 stands for no status, here as well as after a download that told none.
    if (url == nullptr || url[0] == '\0') return 0;
    StatusProbe probe(timeoutMilliseconds);
    URL::DownloadURL(url, &probe);
    return probe.status;
}

void InstallStreamingServices()
{
    // A function static outlives this call, so the registered pointer stays valid, and a second
    // call registers the same object again.
    static EngineStreamingServices services;
    SetStreamingServices(&services);
}

}  // namespace Corvalde::Installer
