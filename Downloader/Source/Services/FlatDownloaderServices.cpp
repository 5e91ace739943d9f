/*
 * Adapts the engine's download interface to the flat C-style API. Handles pass through as
 * reinterpreted pointers, integer results become bool, and option text is parsed before it is
 * forwarded. The adapter keeps no state, so the work and lifetime of a download stay with the flat
 * API. InstallDownloaderServices is the entry point that registers this adapter and its tracker
 * counterpart with the engine.
 */
#include "FlatDownloaderServices.h"

#include <cstdlib>

#include "DownloaderApi.h"
#include "UsageStats.h"
#include "UsageStatsTrackerServices.h"

namespace Corvalde::Downloader {
namespace {

// Only the pointer's type changes: nothing is looked up or validated, and null stays null.
DownloadHandle* ToHandle(Installer::DownloadHandle download)
{
    return reinterpret_cast<DownloadHandle*>(download);
}

}  // namespace

bool FlatDownloaderServices::Initialize()
{
    return ::Downloader_Initialize() != 0;
}

Installer::DownloadHandle FlatDownloaderServices::CreateDownload(const char* torrentFile, const char* dataFolder)
{
    return reinterpret_cast<Installer::DownloadHandle>(::Downloader_CreateDownload(torrentFile, dataFolder));
}

void FlatDownloaderServices::DestroyDownload(Installer::DownloadHandle download)
{
    ::Downloader_DestroyDownload(ToHandle(download));
}

bool FlatDownloaderServices::IsNotStarted(Installer::DownloadHandle download)
{
    return ::Downloader_IsNotStarted(ToHandle(download)) != 0;
}

bool FlatDownloaderServices::Resume(Installer::DownloadHandle download)
{
    // The flat call's result is not examined, so true means only that the request was passed on
    // for a non-null handle.
    if (download == nullptr)
        return false;
    ::Downloader_Resume(ToHandle(download));
    return true;
}

bool FlatDownloaderServices::Pause(Installer::DownloadHandle download, bool keepUploading)
{
    if (download == nullptr)
        return false;
    ::Downloader_Pause(ToHandle(download), keepUploading ? 1 : 0);
    return true;
}

bool FlatDownloaderServices::ClearSessionCallbacks(Installer::DownloadHandle download)
{
    return ::Downloader_SetSessionCallbacks(ToHandle(download), nullptr, nullptr, nullptr, nullptr, 0) != 0;
}

// The handle is ignored because these parameters belong to the manager, not to one download.
// finishedEvent must really point to a Thread::Event, since the cast from void* cannot check it.
bool FlatDownloaderServices::SetManagerParams(Installer::DownloadHandle, void* finishedEvent)
{
    return ::Downloader_SetManagerParams(nullptr, nullptr, 0, nullptr, static_cast<Thread::Event*>(finishedEvent),
                                         nullptr, nullptr, 0)
           != 0;
}

bool FlatDownloaderServices::StartManager(Installer::DownloadHandle)
{
    return ::Downloader_StartManager() != 0;
}

bool FlatDownloaderServices::SetReportInfo(Installer::DownloadHandle download, const char* application,
                                           const char* version, const char* locale)
{
    if (download == nullptr || application == nullptr || version == nullptr || locale == nullptr)
        return false;
    ::Downloader_SetReportInfo(ToHandle(download), application, version, locale);
    return true;
}

bool FlatDownloaderServices::SetOption(Installer::DownloadHandle download, uint32_t option, const char* value)
{
    DownloadHandle* handle = ToHandle(download);
    if (handle == nullptr || handle->session == nullptr || value == nullptr)
        return false;
    // This option must be handled before the number parsing, which would reject a path.
    if (option == kOptionStreamingFilePath)
        return ::Downloader_SetOption(handle, static_cast<int32_t>(option), value) != 0;
    char* end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    // Rejects text without digits, trailing characters and values over 255: "", "12x" and "300"
    // all fail. "-1" fails too, because strtoul wraps it to its largest value.
    if (end == value || *end != '\0' || number > 255)
        return false;
    const auto byte = static_cast<uint8_t>(number);
    return ::Downloader_SetOption(handle, static_cast<int32_t>(option), &byte) != 0;
}

void FlatDownloaderServices::Shutdown()
{
    ::Downloader_Shutdown();
}

void InstallDownloaderServices(const uint8_t* machineIdentity)
{
    // Created on the first call, reused by later ones and never deleted, so the engine's pointers
    // stay valid even during process exit.
    static FlatDownloaderServices* downloader = new FlatDownloaderServices();
    static UsageStatsTrackerServices* tracker = new UsageStatsTrackerServices();
    // The engine's reports need the outside-host settings even when no
    // download is ever made.
    ApplyOutsideHostSettings();
    // Set before the tracker service is registered, so that reports sent through it already have
    // the identity. Null leaves the current identity alone.
    if (machineIdentity != nullptr)
        Tracker::SetMachineIdentity(machineIdentity);
    Installer::SetDownloaderServices(downloader);
    Installer::SetTrackerServices(tracker);
}

}  // namespace Corvalde::Downloader
