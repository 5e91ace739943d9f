// A main-thread bridge for tests: records every call with copies of its
// arguments, answers error sheets and disc requests from queues, can hold WaitForProgressOK
// until released, and runs queued main-thread callbacks when the test,
// playing the main thread, pumps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/MainThreadBridge.h"

namespace Corvalde::Installer::Testing {

struct BridgeCall {
    std::string name;
    std::vector<std::string> texts;  // text arguments in order; a null one is "<null>"
    std::vector<double> numbers;     // numeric arguments in order
    std::vector<InstallerStatus> statuses;
};

class ScriptedBridge : public MainThreadBridge {
public:
    // The constructing thread is the main thread.
    ScriptedBridge();
    ~ScriptedBridge() override;

    // Answers of the next error sheets; 1 once the queue is empty.
    void QueueAnswer(int32_t answer);
    // Roots that the next disc requests answer; "" (a cancel) once the
    // queue is empty.
    void QueueDiscAnswer(const std::string& root);
    // While held, WaitForProgressOK blocks until ReleaseProgressOK.
    void HoldProgressOK(bool hold);
    void ReleaseProgressOK();
    // Runs the queued callbacks; returns how many ran.
    int Pump();
    // Pumps until at least count callbacks have run in total.
    void PumpUntil(int count);
    // Blocks until a call of that name has been recorded count times.
    void WaitForCall(const std::string& name, std::size_t count = 1);

    std::vector<BridgeCall> Calls();
    std::size_t CountCalls(const std::string& name);
    std::size_t GetProgressPosts();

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
    void RestartComputer(const char* message) override;
    InstallerResult PlaySound(const char* name, int32_t first, int32_t second) override;
    STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName) override;

private:
    struct Queued {
        BridgeFunction function;
        void* argument;
        bool* done;
    };
    void Record(BridgeCall call);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BridgeCall> calls_;
    std::deque<int32_t> answers_;
    std::deque<std::string> discAnswers_;
    std::deque<Queued> queue_;
    std::vector<std::thread> threads_;
    std::thread::id mainThread_;
    bool holdOK_ = false;
    bool releasedOK_ = false;
    int pumped_ = 0;
    std::size_t progressPosts_ = 0;
};

}  // namespace Corvalde::Installer::Testing
