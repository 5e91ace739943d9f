/*
 * Carries calls from worker threads to the window model on the main loop, either posted and left
 * to run later or invoked and waited for. The error and disc dialogs follow one path: take the
 * slot of their kind, open the dialog on the main thread, then wait on a completion that the
 * closing callback fills and signals. Waiting has two forms: a worker sleeps on a condition
 * variable, while the main thread keeps its loop running nested, because the callbacks it waits
 * for are delivered there. Progress reports share one pending record guarded by progressMutex_.
 */
#include "App/AppBridge.h"

#include "App/EngineThread.h"

// The engine's tables come before the application object, whose class name
// would hide the table types inside them.
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MessageFormat.h"
#include "App/CompletionNotice.h"
#include "App/Installer.h"

namespace Corvalde::Installer {

AppBridge::AppBridge(Ui::UiModel& model, FrontEnd& frontEnd)
    : model_(model), frontEnd_(frontEnd), loop_(frontEnd.Loop()) {}

// Setting closed under the mutex means a worker that has just found it false cannot miss the
// notification before it falls asleep.
void AppBridge::Completion::Signal() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    done.notify_all();
}

void AppBridge::Acquire(Slot& slot) {
    if (loop_.IsMainThread()) {
        // The predicate tests and takes the slot under one lock, so no worker can slip in between
        // the two. When RunNested returns, the slot already belongs to this caller.
        loop_.RunNested([&slot] {
            std::lock_guard<std::mutex> lock(slot.mutex);
            if (slot.busy) return false;
            slot.busy = true;
            return true;
        });
        return;
    }
    std::unique_lock<std::mutex> lock(slot.mutex);
    slot.freed.wait(lock, [&slot] { return !slot.busy; });
    slot.busy = true;
}

void AppBridge::Release(Slot& slot) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.busy = false;
    // Wakes all waiting workers; the first to get the mutex takes the slot and the others find it
    // busy and sleep again. A main-thread caller is not on this condition variable but tests the
    // slot from its nested loop.
    slot.freed.notify_all();
}

void AppBridge::Await(Completion& completion) {
    if (loop_.IsMainThread()) {
        loop_.RunNested([&completion] {
            std::lock_guard<std::mutex> lock(completion.mutex);
            return completion.closed;
        });
        return;
    }
    std::unique_lock<std::mutex> lock(completion.mutex);
    completion.done.wait(lock, [&completion] { return completion.closed; });
}

// Without wait the call returns before function has run, so argument must stay valid until the
// main thread gets to it.
void AppBridge::RunOnMainThread(BridgeFunction function, void* argument, bool wait) {
    if (wait) loop_.Invoke([function, argument] { function(argument); });
    else loop_.Post([function, argument] { function(argument); });
}

bool AppBridge::StartDetachedThread(BridgeFunction function, void* argument) {
    return Installer::StartDetachedThread(function, argument);
}

void AppBridge::ShowProgressSheet(const char* notesPage) {
    std::string page = notesPage ? notesPage : "";
    loop_.Invoke([this, page] { model_.ProgressSheetShow(page); });
}

void AppBridge::HideProgressSheet() {
    loop_.Invoke([this] { model_.ProgressSheetHide(); });
}

void AppBridge::SetProgressMessage(const char* text, const char* format, int32_t) {
    // A null or empty format shows text as it is. The string is finished on the calling thread and
    // moved into the post, so text and format need not outlive the call.
    std::string shown;
    if (!format || !*format) shown = text ? text : "";
    else shown = FormatLocalizedMessage(format, text ? text : "").c_str();
    loop_.Post([this, shown = std::move(shown)] { model_.ProgressSheetSetMessage(shown); });
}

void AppBridge::PostProgressValue(float fraction, int32_t, const char*) {
    // Written as a negation so that NaN is turned away along with zero and negative values.
    if (!(fraction > 0.0f)) return;
    // Copied here: the install thread may change it while the post waits.
    const STL::String& current = GetInstallerState().currentPatchText;
    std::lock_guard<std::mutex> lock(progressMutex_);
    // Posts that arrive before the main thread took the last one merge into
    // it: the bar keeps only its highest value anyway, and the queue stays
    // short however fast the install thread reports.
    if (!(fraction <= pendingFraction_)) pendingFraction_ = fraction;
    // The patch text follows the latest report while the fraction keeps the highest: 0.2, 0.5 and
    // 0.4 arriving before the main thread runs become one update to 0.5 with the text of the
    // third.
    if (pendingPatch_.size() != current.size() || pendingPatch_.compare(current.c_str()) != 0)
        pendingPatch_.assign(current.c_str(), current.size());
    // The queued post reads the pending values only when it runs, so it will deliver this report
    // too.
    if (progressPosted_) return;
    progressPosted_ = true;
    loop_.Post([this] {
        float value;
        std::string patch;
        {
            // Taking the values and clearing progressPosted_ under one lock loses no report: a
            // later one finds the flag false and queues a post of its own.
            std::lock_guard<std::mutex> taken(progressMutex_);
            value = pendingFraction_;
            patch = pendingPatch_;
            pendingFraction_ = 0.0f;
            progressPosted_ = false;
        }
        // Called after the lock is gone, so the install thread can go on reporting while the bar
        // is updated.
        model_.ProgressSheetUpdateBar(value, patch);
    });
}

void AppBridge::DisableProgressStop() {
    loop_.Post([this] { model_.ProgressSheetDisableStop(); });
}

void AppBridge::WaitForProgressOK() {
    // The post refers to this local event, which is sound only because the function stays here
    // until the event has been signalled.
    Thread::Event event;
    loop_.Post([this, &event] { model_.ProgressSheetWaitForOK(&event); });
    if (loop_.IsMainThread()) loop_.RunNested([&event] { return event.WaitTimeout(0) != nullptr; });
    else event.Wait();
    event.Destroy();
}

void AppBridge::ToggleMainWindow() {
    loop_.Post([this] { model_.ShowToggle(); });
}

int32_t AppBridge::ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                                  const char* secondButton) {
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.launcherConnected.load()) {
        // The heading comes first, then "||", then each non-empty message with a newline after it.
        // Statuses without a message add nothing.
        std::string text = std::string(heading ? heading : "") + "||";
        for (const InstallerStatus& status : statuses)
            if (!status.message.empty()) text += std::string(status.message.c_str()) + "\n";
        uint32_t value = InstallerEngine::IsStopRequested() ? 3u : 1u;
        int32_t flag = 0;
        // The label is compared with the expanded {RepairButton} text and not with a fixed word,
        // so the test follows the current localization.
        if (secondButton &&
            std::string(secondButton) == Global::InstallerLocalization().Expand("{RepairButton}").c_str())
            flag = 1;
        if (engine.launcherConnection) engine.launcherConnection->SendText(text.c_str(), value, flag);
        // The default answer of every caller: nothing was asked.
        return 1;
    }
    Acquire(errorSlot_);
    // Shared with the closing callback: the waiter may return as soon as it sees closed, while
    // Signal is still letting go of the mutex, and the callback's share keeps that mutex alive.
    auto completion = std::make_shared<Completion>();
    std::string headingText = heading ? heading : "";
    std::string first = firstButton ? firstButton : "";
    // Keeps a missing second button (null) apart from one whose label is empty.
    bool hasSecond = secondButton != nullptr;
    std::string second = hasSecond ? secondButton : "";
    StatusList copy = statuses;
    auto open = [this, completion, copy, headingText, first, hasSecond, second] {
        model_.DoErrorSheet(copy, headingText, first, hasSecond ? second.c_str() : nullptr, [this, completion] {
            // The answer is stored before Signal because the waiter reads it without a lock once
            // Await returns.
            completion->answer = model_.GetErrorResult();
            Release(errorSlot_);
            completion->Signal();
        });
    };
    if (loop_.IsMainThread()) open();
    else loop_.Invoke(open);
    Await(*completion);
    return completion->answer;
}

void AppBridge::CancelErrorDialog() {
    loop_.Invoke([this] { model_.CancelErrorDialog(); });
}

void AppBridge::PostCompletionNotice(const char* applicationName, const char* message) {
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    Corvalde::Installer::PostCompletionNotice(frontEnd_, applicationName, message);
}

void AppBridge::QuitInstaller() {
    loop_.Post([this] {
        // Without an application object there is no engine thread to settle with, so the loop is
        // ended directly.
        if (Installer::Get() != nullptr) EngineThread::QuitInstaller();
        else loop_.Quit(0);
    });
}

STL::String AppBridge::RequestDisc(const char* volumeName, const char* relativePath, const char* displayName) {
    Acquire(discSlot_);
    auto completion = std::make_shared<Completion>();
    // The closing callback is built before the timer exists, so both share this variable and the
    // callback reads the id at closing time.
    auto timer = std::make_shared<uint64_t>(0);
    std::string volume = volumeName ? volumeName : "";
    std::string path = relativePath ? relativePath : "";
    std::string display = displayName ? displayName : "";
    auto open = [this, completion, timer, volume, path, display] {
        model_.DoCDRequestDialog(volume, path, display, [this, completion, timer] {
            // The polling stops before the slot is released, so this request's timer cannot act on
            // the next disc dialog.
            loop_.CancelTimer(*timer);
            completion->response = model_.DiscResponse();
            Release(discSlot_);
            completion->Signal();
        });
        *timer = loop_.AddTimer(kDiscPollMilliseconds, true, [this] {
            // Ctrl-C and the launcher's cancel must end a wait for a disc:
            // the dialog itself has no time-out.
            if (InstallerEngine::IsStopRequested()) model_.ClickedCDRequestDialogCancel();
            else model_.CheckForRequestedCD();
        });
    };
    if (loop_.IsMainThread()) open();
    else loop_.Invoke(open);
    Await(*completion);
    return STL::String(completion->response.c_str());
}

void FormatTransferStatus(uint64_t a, uint64_t b, uint64_t c, uint32_t rate) {
    // A status word of 0.25, for example, is passed on as the number 250000.
    Ui::TransferStatus status = Ui::MakeTransferStatus(a, b, c, rate);
    // The word travels as millionths; -1 leaves the bar unchanged.
    GetMainThreadBridge().PostProgressValue(-1.0f, static_cast<int32_t>(status.word * 1000000.0f),
                                            status.text.c_str());
}

}  // namespace Corvalde::Installer
