// MainThreadBridge on the window model: the engine, install and job threads
// reach the windows only through here.
//
// 1. Showing, hiding and cancelling wait for the main thread; message,
//    progress, stop and toggle are posted and do not wait; OK and the disc
//    request block until the user acts.
// 2. One error dialog and one disc dialog at a time: a request while one of
//    its kind is open waits until that one has closed.
// 3. A dialog ends through a completion. A worker waits on it; a caller on
//    the main thread runs the loop nested until it, so the dialog is modal
//    for that caller too and posted progress keeps moving meanwhile.
// 4. Progress posts that arrive while one is still queued merge into it,
//    keeping the highest value: the bar never moves back anyway.
// 5. With the launcher connected the error dialog is never shown: the
//    launcher gets the text and the call answers 1, the default answer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "App/FrontEnd.h"
#include "App/UiModel.h"
#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer {

class AppBridge : public MainThreadBridge {
public:
    AppBridge(Ui::UiModel& model, FrontEnd& frontEnd);

    void RunOnMainThread(BridgeFunction function, void* argument, bool wait) override;
    bool StartDetachedThread(BridgeFunction function, void* argument) override;
    void ShowProgressSheet(const char* notesPage) override;
    void HideProgressSheet() override;
    void SetProgressMessage(const char* text, const char* format, int32_t flag) override;
    void PostProgressValue(float fraction, int32_t number, const char* text) override;
    void DisableProgressStop() override;
    void WaitForProgressOK() override;
    void ToggleMainWindow() override;
    int32_t ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                           const char* secondButton) override;
    void CancelErrorDialog() override;
    void PostCompletionNotice(const char* applicationName, const char* message) override;
    void QuitInstaller() override;
    void RestartComputer(const char*) override {}
    InstallerResult PlaySound(const char*, int32_t, int32_t) override { return InstallerResult{}; }
    STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName) override;

    // The disc dialog's polling period.
    static constexpr uint32_t kDiscPollMilliseconds = 500;

private:
    // The completion of one dialog: signalled on the main thread.
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool closed = false;
        int32_t answer = 0;
        std::string response;
        void Signal();
    };
    // One dialog of a kind at a time.
    struct Slot {
        std::mutex mutex;
        std::condition_variable freed;
        bool busy = false;
    };
    void Acquire(Slot& slot);
    static void Release(Slot& slot);
    void Await(Completion& completion);

    Ui::UiModel& model_;
    FrontEnd& frontEnd_;
    MainLoop& loop_;
    Slot errorSlot_, discSlot_;
    // The progress value waiting for the main thread, with its patch text.
    std::mutex progressMutex_;
    float pendingFraction_ = 0.0f;
    std::string pendingPatch_;
    bool progressPosted_ = false;
};

// The transfer-status formatter that start-up registers with the archive
// library: posts the status line with a value that leaves the bar alone.
void FormatTransferStatus(uint64_t a, uint64_t b, uint64_t c, uint32_t rate);

}  // namespace Corvalde::Installer
