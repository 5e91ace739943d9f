// What the installer asks of the downloader when its own installer bundle
// comes by download (an Installer.tor beside it). The downloader installs
// its implementation when it starts; until then there is no download: the
// download is never made, and every other call does nothing and answers
// false.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

// One download session of the downloader; opaque here.
struct DownloadSession;
using DownloadHandle = DownloadSession*;

class DownloaderServices {
public:
    virtual ~DownloaderServices() = default;

    virtual bool Initialize() = 0;
    // The download of a .tor file with its data folder; null when it
    // cannot be made.
    virtual DownloadHandle CreateDownload(const char* torrentFile, const char* dataFolder) = 0;
    virtual void DestroyDownload(DownloadHandle download) = 0;
    virtual bool IsNotStarted(DownloadHandle download) = 0;
    virtual bool Resume(DownloadHandle download) = 0;
    virtual bool Pause(DownloadHandle download, bool keepUploading) = 0;
    // All callbacks null: the session reports to nobody.
    virtual bool ClearSessionCallbacks(DownloadHandle download) = 0;
    // No callbacks, no flags; the event is signalled when it finishes.
    virtual bool SetManagerParams(DownloadHandle download, void* finishedEvent) = 0;
    virtual bool StartManager(DownloadHandle download) = 0;
    virtual bool SetReportInfo(DownloadHandle download, const char* application, const char* version,
                               const char* locale) = 0;
    virtual bool SetOption(DownloadHandle download, uint32_t option, const char* value) = 0;
    // Ends every download and downloader thread before the process quits.
    virtual void Shutdown() {}
};

// No downloader yet.
class StandInDownloaderServices : public DownloaderServices {
public:
    bool Initialize() override { return false; }
    DownloadHandle CreateDownload(const char*, const char*) override { return nullptr; }
    void DestroyDownload(DownloadHandle) override {}
    bool IsNotStarted(DownloadHandle) override { return false; }
    bool Resume(DownloadHandle) override { return false; }
    bool Pause(DownloadHandle, bool) override { return false; }
    bool ClearSessionCallbacks(DownloadHandle) override { return false; }
    bool SetManagerParams(DownloadHandle, void*) override { return false; }
    bool StartManager(DownloadHandle) override { return false; }
    bool SetReportInfo(DownloadHandle, const char*, const char*, const char*) override { return false; }
    bool SetOption(DownloadHandle, uint32_t, const char*) override { return false; }
};

// Installs services (which must outlive their installation) and returns the
// previous ones. Null restores the stand-in.
DownloaderServices* SetDownloaderServices(DownloaderServices* services);
DownloaderServices& GetDownloaderServices();

// The calls of installer code, forwarded to the installed services.
bool Downloader_Initialize();
DownloadHandle Downloader_CreateDownload(const char* torrentFile, const char* dataFolder);
void Downloader_DestroyDownload(DownloadHandle download);
bool Downloader_IsNotStarted(DownloadHandle download);
bool Downloader_Resume(DownloadHandle download);
bool Downloader_Pause(DownloadHandle download, bool keepUploading);
bool Downloader_SetSessionCallbacks(DownloadHandle download);
bool Downloader_SetManagerParams(DownloadHandle download, void* finishedEvent);
bool Downloader_StartManager(DownloadHandle download);
bool Downloader_SetReportInfo(DownloadHandle download, const char* application, const char* version,
                              const char* locale);
bool Downloader_SetOption(DownloadHandle download, uint32_t option, const char* value);
void Downloader_Shutdown();

}  // namespace Corvalde::Installer
