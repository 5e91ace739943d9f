// The flat download API: plain functions with C linkage that create, set
// up, start, pause, resume and destroy downloads, and end the downloader.
//
// 1. Functions answer 1 or 0, or a handle or null, and write no message.
//    Those that create, register or start anything answer 0 (null) until
//    Downloader_Initialize has started the connection layer.
// 2. A handle is owned by the caller and freed only by
//    Downloader_DestroyDownload, which first takes its session out of the
//    manager and ends its thread. It must not be called from the
//    download's own callbacks.
// 3. Downloader_Shutdown ends every session (writing each unfinished
//    download's meta data), joins every downloader thread and stops the
//    connection layer. The installer calls it before it quits; a hook that
//    Downloader_Initialize registers calls it at exit as well.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "DownloadSettings.h"
#include "DownloadStatus.h"
#include "FrontEnd.h"

namespace Corvalde::Downloader {

struct DownloadHandle {
    DownloadSettings settings;
    CCVDownloadSession* session = nullptr;
};

// The index of Downloader_SetOption. Every value is one byte but that of
// StreamingFilePath, which is a text.
enum DownloadOption : int32_t {
    kOptionStreaming = 0,
    kOptionTransferMode = 1,
    kOptionDownloadEnabled = 2,
    kOptionReserved = 3,
    kOptionMetaDataFile = 4,
    kOptionStreamingFilePath = 5,
};

// Reads CORVALDE_REGION_HOSTS and CORVALDE_STATS_ENDPOINT once and hands
// them to the region table and the statistics endpoints; an unset variable
// leaves the built-in values.
void ApplyOutsideHostSettings();

// Downloader_CreateDownload with settings of the caller's own in place of
// the defaults (developer tools).
DownloadHandle* CreateDownloadWithSettings(const char* metaFilePath, const char* saveFolder,
                                           const DownloadSettings& settings);
// The session's last status and its status codes; false without a session.
bool GetDownloadStatus(DownloadHandle* handle, DownloadStatus& status, std::vector<uint32_t>* codes);

}  // namespace Corvalde::Downloader

extern "C" {

uint8_t Downloader_Initialize(void);
Corvalde::Downloader::DownloadHandle* Downloader_CreateDownload(const char* metaFilePath, const char* saveFolder);
void Downloader_SetReportInfo(Corvalde::Downloader::DownloadHandle* handle, const char* appCode,
                              const char* version, const char* locale);
uint8_t Downloader_SetOption(Corvalde::Downloader::DownloadHandle* handle, int32_t index, const void* value);
uint8_t Downloader_SetSessionCallbacks(Corvalde::Downloader::DownloadHandle* handle,
                                       Corvalde::Thread::Event* completedEvent,
                                       Corvalde::Downloader::CompletedCallback completedCallback,
                                       Corvalde::Thread::Event* finishedEvent,
                                       Corvalde::Downloader::FinishedCallback finishedCallback, uint32_t user);
uint8_t Downloader_SetManagerParams(Corvalde::Downloader::SavePathCallback multiFileSavePathCallback,
                                    Corvalde::Downloader::SavePathCallback singleFileSavePathCallback,
                                    uint8_t stopWhenAllComplete, Corvalde::Thread::Event* allCompleteEvent,
                                    Corvalde::Thread::Event* managerStoppedEvent,
                                    Corvalde::Downloader::ManagerCallback allCompleteCallback,
                                    Corvalde::Downloader::ManagerCallback managerStoppedCallback, uint32_t user);
uint8_t Downloader_StartManager(void);
uint8_t Downloader_IsNotStarted(Corvalde::Downloader::DownloadHandle* handle);
void Downloader_Pause(Corvalde::Downloader::DownloadHandle* handle, uint8_t keepUploading);
void Downloader_Resume(Corvalde::Downloader::DownloadHandle* handle);
uint8_t Downloader_DestroyDownload(Corvalde::Downloader::DownloadHandle* handle);
void Downloader_Shutdown(void);

}  // extern "C"
