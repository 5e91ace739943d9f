/*
 * Routes the installer's downloader calls to whichever DownloaderServices object is installed. One
 * slot holds the current services, and the Downloader_ functions ask for them anew on each call,
 * so a replacement takes effect with the next call. A download handle is passed on as it is, so it
 * has to belong to the implementation that is installed at that moment.
 */
#include "Engine/DownloaderServices.h"

#include "Engine/ServiceSlot.h"

namespace Corvalde::Installer {

namespace {
// The function-local static is built when first asked for, which is why the slot takes a function
// rather than an object that might not be constructed yet.
DownloaderServices& StandIn()
{
    static StandInDownloaderServices standIn;
    return standIn;
}
ServiceSlot<DownloaderServices> slot{StandIn};
}  // namespace

DownloaderServices* SetDownloaderServices(DownloaderServices* services) { return slot.Set(services); }
DownloaderServices& GetDownloaderServices() { return slot.Get(); }

bool Downloader_Initialize() { return GetDownloaderServices().Initialize(); }
DownloadHandle Downloader_CreateDownload(const char* torrentFile, const char* dataFolder)
{
    return GetDownloaderServices().CreateDownload(torrentFile, dataFolder);
}
void Downloader_DestroyDownload(DownloadHandle download) { GetDownloaderServices().DestroyDownload(download); }
bool Downloader_IsNotStarted(DownloadHandle download) { return GetDownloaderServices().IsNotStarted(download); }
bool Downloader_Resume(DownloadHandle download) { return GetDownloaderServices().Resume(download); }
bool Downloader_Pause(DownloadHandle download, bool keepUploading)
{
    return GetDownloaderServices().Pause(download, keepUploading);
}
// Takes no callbacks: the only thing it can do is clear those of the session.
bool Downloader_SetSessionCallbacks(DownloadHandle download)
{
    return GetDownloaderServices().ClearSessionCallbacks(download);
}
bool Downloader_SetManagerParams(DownloadHandle download, void* finishedEvent)
{
    return GetDownloaderServices().SetManagerParams(download, finishedEvent);
}
bool Downloader_StartManager(DownloadHandle download) { return GetDownloaderServices().StartManager(download); }
bool Downloader_SetReportInfo(DownloadHandle download, const char* application, const char* version,
                              const char* locale)
{
    return GetDownloaderServices().SetReportInfo(download, application, version, locale);
}
bool Downloader_SetOption(DownloadHandle download, uint32_t option, const char* value)
{
    return GetDownloaderServices().SetOption(download, option, value);
}
void Downloader_Shutdown() { GetDownloaderServices().Shutdown(); }

}  // namespace Corvalde::Installer
