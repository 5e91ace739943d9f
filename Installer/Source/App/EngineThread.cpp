/*
 * Runs the engine thread from start-up through one install step to a wait for a quit, repeating
 * the pass when a restart is due. QuitInstaller, on the main thread, signals wakeEvent and waits
 * for doneEvent; before signalling it the engine thread records the exit status and sets the run
 * state, which tells the quitter whether to terminate or leave the application running.
 */
#include "App/EngineThread.h"

#include <atomic>
#include <cstdio>

#include "App/Installer.h"
#include "App/InstallerDataFiles.h"
#include "App/InstallerPaths.h"
#include "App/StartUp.h"
#include "App/UiModel.h"
#include "Engine/ApplicationServices.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/PatchServices.h"

namespace Corvalde::Installer::EngineThread {
namespace {

std::atomic<int32_t> gRunState{kRunning};
std::atomic<StartUpFunction> gStartUp{nullptr};
std::atomic<bool> gThreadLive{false};
std::atomic<bool> gRunStarted{false};
std::atomic<bool> gQuitHeld{false};
std::atomic<int> gExitStatus{0};
std::atomic<bool> gChainEndedQuietly{false};

bool OnMainThread()
{
    Installer* installer = Installer::Get();
    // With no application object any thread counts as the main one, so a quit is handled in place.
    return installer == nullptr || installer->frontEnd().Loop().IsMainThread();
}

void Drain(Thread::Event& event)
{
    while (event.WaitTimeout(0) != nullptr) {
    }
}

void PostQuit()
{
    // Posted without waiting: QuitInstaller blocks the main thread on doneEvent, so an engine
    // thread waiting for it here would deadlock.
    RunOnMainThread([](void*) { QuitInstaller(); }, nullptr, false);
}

void EnableStopOnMain()
{
    RunOnMainThread(
        [](void*) {
            Installer* installer = Installer::Get();
            if (installer != nullptr && installer->uiModel() != nullptr)
                installer->uiModel()->ProgressSheetEnableStop();
        },
        nullptr, false);
}

void RecordOutcome()
{
    if (!gRunStarted.load()) return;
    // Success is tested first, so a stop requested after a finished install still exits with 0.
    // Otherwise a requested stop gives 2 and a failure 1.
    if (GetInstallerEngine().success.load()) gExitStatus = 0;
    else gExitStatus = InstallerEngine::IsStopRequested() ? 2 : 1;
}

bool RunStartUp()
{
    const StartUpFunction function = gStartUp.load();
    return function != nullptr ? function() : StartUp::InstallerStartUp();
}

}  // namespace

void SetStartUpFunction(StartUpFunction function) { gStartUp.store(function); }

int32_t GetRunState() { return gRunState.load(); }

void InstallerThreadMain(void*)
{
    InstallerEngine& engine = GetInstallerEngine();
    gThreadLive = true;
    gRunState = kRunning;
    for (;;) {
        if (!RunStartUp()) {
            // The exchange uses up the mark left by EndChainQuietly; with it, a start-up that
            // returns false leaves the exit status alone.
            if (!gChainEndedQuietly.exchange(false)) gExitStatus = 1;
            // Must be set before the quit: it keeps QuitInstaller from waiting for a doneEvent
            // that this thread will not signal.
            gRunState = kStartUpFailed;
            gThreadLive = false;
            QuitInstaller();
            return;
        }
        const int32_t standalone = GetInstallerState().restartMode;
        RunInstallStep();
        EnableStopOnMain();
        // The state is published before the held quit is looked up, while RequestQuit sets
        // gQuitHeld before it reads the state. Whichever comes second sees the other, and the
        // exchange lets just one of them act.
        gRunState = kWaiting;
        if (gQuitHeld.exchange(false)) PostQuit();
        engine.wakeEvent.Wait();
        RecordOutcome();
        if (!InstallerEngine::IsStopRequested() && standalone != 0) {
            // Set before doneEvent is signalled, because QuitInstaller reads the state right after
            // its wait and returns without terminating when it finds kRestarting.
            gRunState = kRestarting;
            InstallerEngine::Reset();
            engine.doneEvent.Signal();
            continue;
        }
        gRunState = kRunning;
        InstallerEngine::Reset();
        gThreadLive = false;
        engine.doneEvent.Signal();
        return;
    }
}

void RunInstallStep()
{
    // Opting out starts only the patch cache. gRunStarted stays false, so RecordOutcome leaves the
    // exit status as it was.
    if (GetOption(kOptionOptOut)[0] != '\0') {
        GetPatchServices().StartPatchCache();
        return;
    }
    if (!InstallerPaths::Global().GetInstallFolder().empty() || IsAutostartInstall()) {
        gRunStarted = true;
        InstallerEngine::StartInstall(GetOption(kOptionConditions));
        return;
    }
    std::fprintf(stderr,
                 "No install folder was given (--destination) and the product does not start by itself; "
                 "waiting for a quit.\n");
}

void QuitInstaller()
{
    if (!OnMainThread()) {
        PostQuit();
        return;
    }
    InstallerEngine& engine = GetInstallerEngine();
    // Without an engine thread of ours nobody waits or signals.
    if (gThreadLive.load() || gRunState.load() == kStartUpFailed) {
        engine.wakeEvent.Signal();
        if (gRunState.load() != kStartUpFailed) engine.doneEvent.Wait();
    }
    const int32_t state = gRunState.load();
    if (state != kRunning && state != kStartUpFailed) return;
    InstallerEngine::RequestStop();
    DataFiles::FreeExtractionCache();
    if (Installer* installer = Installer::Get()) installer->Terminate();
}

bool RequestQuit()
{
    // False means that no quit was arranged, because the thread is not live or the engine is busy.
    if (!gThreadLive.load() || InstallerEngine::IsBusy()) return false;
    InstallerEngine::RequestStop();
    if (gRunState.load() == kWaiting) {
        QuitInstaller();
        return true;
    }
    gQuitHeld = true;
    // The thread may have reached its wait meanwhile.
    if (gRunState.load() == kWaiting && gQuitHeld.exchange(false)) QuitInstaller();
    return true;
}

void EndChainQuietly() { gChainEndedQuietly = true; }

int GetExitStatus() { return gExitStatus.load(); }

bool HasEnded() { return !gThreadLive.load(); }

void ResetForTesting()
{
    gRunState = kRunning;
    gThreadLive = false;
    gRunStarted = false;
    gQuitHeld = false;
    gExitStatus = 0;
    gChainEndedQuietly = false;
    // A signal left over from an earlier test would let the next wait return at once.
    Drain(GetInstallerEngine().wakeEvent);
    Drain(GetInstallerEngine().doneEvent);
}

}  // namespace Corvalde::Installer::EngineThread
