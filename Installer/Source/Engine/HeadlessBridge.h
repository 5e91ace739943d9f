// The bridge of runs without a window (the developer tool, non-interactive
// runs).
//
// The program's main thread calls RunMainLoop, which runs queued callbacks
// until QuitInstaller is called, or until every thread started through
// StartDetachedThread has ended and nothing is queued. The error sheet is
// written to standard error and answered with a configured answer. A disc
// request is written to standard error too and answered by looking for the
// volume, again every 500 ms, until the configured wait has passed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer {

class HeadlessBridge : public MainThreadBridge {
public:
    // The constructing thread is the main thread until RunMainLoop runs.
    HeadlessBridge();
    ~HeadlessBridge() override;

    void RunMainLoop();
    void SetErrorSheetAnswer(int32_t answer) { answer_ = answer; }
    // Progress and messages go to standard error only when verbose.
    void SetVerbose(bool verbose) { verbose_ = verbose; }
    // How long RequestDisc looks for the volume; 0 (the default) looks once.
    void SetDiscWait(uint32_t milliseconds) { discWait_ = milliseconds; }
    int32_t GetLiveThreads();

    void RunOnMainThread(BridgeFunction function, void* argument, bool wait) override;
    bool StartDetachedThread(BridgeFunction function, void* argument) override;
    void ShowProgressSheet(const char* notesPage) override;
    void HideProgressSheet() override;
    void SetProgressMessage(const char* text, const char* format, int32_t flag) override;
    void PostProgressValue(float fraction, int32_t number, const char* text) override;
    void DisableProgressStop() override {}
    void WaitForProgressOK() override {}
    void ToggleMainWindow() override {}
    int32_t ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                           const char* secondButton) override;
    void CancelErrorDialog() override {}
    void PostCompletionNotice(const char*, const char*) override {}
    void QuitInstaller() override;
    void RestartComputer(const char*) override {}
    InstallerResult PlaySound(const char*, int32_t, int32_t) override { return InstallerResult{}; }
    // Ejects nothing; "" when the wait passes without the volume.
    STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName) override;

private:
    struct Call {
        BridgeFunction function;
        void* argument;
        bool* done;  // null when nobody waits
    };
    struct ThreadStart {
        HeadlessBridge* bridge;
        BridgeFunction function;
        void* argument;
    };
    static uint32_t ThreadMain(void* parameter);
    bool OnMainThread();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Call> queue_;
    std::thread::id mainThread_;
    int32_t liveThreads_ = 0;
    bool quit_ = false;
    int32_t answer_ = 1;
    bool verbose_ = false;
    std::atomic<uint32_t> discWait_{0};
};

}  // namespace Corvalde::Installer
