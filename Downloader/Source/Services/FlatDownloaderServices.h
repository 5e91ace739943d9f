// Where the downloader meets the install-script engine: the engine's
// download services, implemented by the flat download API.
//
// 1. FlatDownloaderServices forwards each call to the global C-linkage
//    Downloader_ function of the same name; the engine's own forwarding
//    functions live in Corvalde::Installer, so the two never meet.
// 2. Option values arrive as text: the streaming file path stays text, the
//    others are read as a decimal byte.
#pragma once

#include <cstdint>

#include "Engine/DownloaderServices.h"

namespace Corvalde::Downloader {

class FlatDownloaderServices final : public Installer::DownloaderServices {
public:
    bool Initialize() override;
    Installer::DownloadHandle CreateDownload(const char* torrentFile, const char* dataFolder) override;
    void DestroyDownload(Installer::DownloadHandle download) override;
    bool IsNotStarted(Installer::DownloadHandle download) override;
    bool Resume(Installer::DownloadHandle download) override;
    bool Pause(Installer::DownloadHandle download, bool keepUploading) override;
    bool ClearSessionCallbacks(Installer::DownloadHandle download) override;
    bool SetManagerParams(Installer::DownloadHandle download, void* finishedEvent) override;
    bool StartManager(Installer::DownloadHandle download) override;
    bool SetReportInfo(Installer::DownloadHandle download, const char* application, const char* version,
                       const char* locale) override;
    bool SetOption(Installer::DownloadHandle download, uint32_t option, const char* value) override;
    void Shutdown() override;
};

// Installs both services for the life of the process and hands the
// machine's identity (16 bytes, or null for none) to the announce.
void InstallDownloaderServices(const uint8_t* machineIdentity);

}  // namespace Corvalde::Downloader
