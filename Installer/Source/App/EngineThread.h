// The engine thread: start-up, the run, then a wait until the user
// interface or the completion step wakes it; a standalone bundle may ask
// for another run. One run-state word and the engine's wake and done
// events hand control between this thread and QuitInstaller.
//
// 1. Run states: 0 waiting for the wake event, 1 start-up or a run in
//    progress (or the thread has ended), 2 another run is being prepared,
//    3 start-up failed.
// 2. QuitInstaller runs on the main thread; called elsewhere it posts
//    itself there and returns, so no thread waits for a main thread that
//    waits for it.
// 3. A quit by the user while the thread waits is a stop and then
//    QuitInstaller; while start-up runs the stop is set and the quit held
//    until the thread next waits or ends.
// 4. The exit status is taken when the thread wakes after a run, before
//    the engine's reset clears the outcome. A start-up that ends a bundle's
//    chain quietly (nothing left to patch) keeps the last run's status.
#pragma once

#include <cstdint>

namespace Corvalde::Installer::EngineThread {

enum RunState : int32_t { kWaiting = 0, kRunning = 1, kRestarting = 2, kStartUpFailed = 3 };

using StartUpFunction = bool (*)();
// Null restores InstallerStartUp.
void SetStartUpFunction(StartUpFunction function);

int32_t GetRunState();
// The thread's body; the argument is unused.
void InstallerThreadMain(void* unused);
// Starts the patch cache, or the installation when there is a folder or the
// product starts by itself; otherwise says so on standard error.
void RunInstallStep();
void QuitInstaller();
// The user's quit (menu, key or signal while not busy); false when the
// application should terminate as it is.
bool RequestQuit();

// Called by a start-up that fails only because a standalone bundle has
// nothing left to patch.
void EndChainQuietly();

// 0 success or nothing run, 1 failure, 2 stopped.
int GetExitStatus();
// The thread has ended (or never started).
bool HasEnded();

// Forgets the state of an earlier thread, for tests.
void ResetForTesting();

}  // namespace Corvalde::Installer::EngineThread
