// The front end behind the flat download API: the manager and session
// classes that carry the caller's events, callbacks and report texts.
//
// 1. Each event given is signalled just before its callback is called; a
//    missing save-path callback answers false, which cancels the download.
// 2. The callbacks run on downloader threads: completion and the end of a
//    run on the session thread, the manager's stop on the manager thread.
// 3. Pause and resume act on every session; the active flag only records
//    whether the last change kept any transfer going.
// 4. The manager and CCVBitTorrent are built on first use and never
//    destroyed, so a downloader thread still running at exit reads live
//    objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/Thread.h"
#include "DownloadManager.h"
#include "DownloadSession.h"
#include "DownloadStatus.h"

namespace Corvalde::Downloader {

struct DownloadHandle;

using CompletedCallback = void (*)(DownloadHandle* handle, uint32_t user);
using FinishedCallback = void (*)(DownloadHandle* handle, int32_t result, uint32_t user);
using ManagerCallback = void (*)(uint32_t user);
// A 1025-byte buffer that holds the download's name and receives its path.
using SavePathCallback = bool (*)(char* path);

// Touched at the head of every API call; holds nothing.
class CCVBitTorrent {
public:
    virtual ~CCVBitTorrent() = default;
    static CCVBitTorrent& Get();
};

class CCVDownloadSession;

struct ManagerParams {
    Thread::Event* managerStoppedEvent = nullptr;
    Thread::Event* allCompleteEvent = nullptr;
    ManagerCallback managerStoppedCallback = nullptr;
    ManagerCallback allCompleteCallback = nullptr;
    uint32_t user = 0;
    SavePathCallback multiFileSavePathCallback = nullptr;
    SavePathCallback singleFileSavePathCallback = nullptr;
    uint8_t stopWhenAllComplete = 1;
};

class CCVDownloadManager : public CDownloadManager {
public:
    CCVDownloadManager() : CDownloadManager(true) {}
    // The process-wide manager.
    static CCVDownloadManager& Get();

    void AllCompleted() override;
    void OnStopped() override;
    CCVDownloadSession* CreateSession();
    // Takes the session out of the list, ends its thread and its run, then
    // destroys it: nothing of the manager refers to it afterwards.
    void EndAndDestroySession(CCVDownloadSession* session);

    void SetParams(const ManagerParams& params);
    ManagerParams GetParams();

private:
    Thread::Mutex paramsLock_;
    ManagerParams params_;
};

class CCVDownloadSession : public CDownloadSession {
public:
    explicit CCVDownloadSession(CCVDownloadManager* manager);
    ~CCVDownloadSession() override;

    void UpdateStatus(const BitTorrentSession* session) override;
    // The session's status texts go to the downloader log (when it is on),
    // so that a run's steps can be read after it.
    void LogMessage(const char* text) override;
    bool PrepareSettings() override;
    void OnCompleted() override;
    void OnFinished(uint32_t result) override;
    bool ChooseFolder(char* path) override { return ForwardManagerCallbackA(path); }
    bool ChooseFile(char* path) override { return ForwardManagerCallbackB(path); }
    bool ForwardManagerCallbackA(char* path);
    bool ForwardManagerCallbackB(char* path);

    void SetDownloadEnabled(bool enabled);
    void SetTransferMode(bool download, bool upload);

    DownloadStatus GetStatusSnapshot();
    std::vector<uint32_t> GetStatusCodes();
    struct Callbacks {
        Thread::Event* completedEvent = nullptr;
        CompletedCallback completed = nullptr;
        Thread::Event* finishedEvent = nullptr;
        FinishedCallback finished = nullptr;
        uint32_t user = 0;
    };
    void SetCallbacks(const Callbacks& callbacks);
    void SetReportTexts(const std::string& appCode, const std::string& version, const std::string& locale);
    // Set once, before the session's thread exists.
    void SetHandle(DownloadHandle* handle) { handle_ = handle; }

private:
    CCVDownloadManager* frontManager_ = nullptr;
    Thread::Mutex statusLock_;
    DownloadStatus statusSnapshot_;
    std::vector<uint32_t> statusCodes_;
    Callbacks GetCallbacks();

    Thread::Mutex callbackLock_;
    Callbacks callbacks_;
    DownloadHandle* handle_ = nullptr;
    uint8_t reportInfoSet_ = 0;
    std::string appCode_, version_, locale_;
};

}  // namespace Corvalde::Downloader
