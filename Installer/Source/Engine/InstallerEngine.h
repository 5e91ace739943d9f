// The one object that owns an installation: the operation list of the
// current run, the flags through which the user interface, the launching
// process and the job workers stop or watch a run, the connection to the
// launching process, and the two events that hand control between the
// application's engine thread and the user interface.
//
// 1. Every operation is a static member that works on the global instance,
//    so any thread may call InstallerEngine::RequestStop() as it stands.
// 2. The flags are written by one thread and polled by others without a
//    lock, so they are atomics.
// 3. The engine thread is whichever thread calls Reset and StartInstall.
//    Validation, disk space and the conflict check run there; the install
//    thread, started last, runs every later phase; the completion step
//    runs on the main thread (or directly on the engine thread when a start
//    ends early).
#pragma once

#include <atomic>
#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Event.h"
#include "Engine/InstallerResult.h"
#include "Engine/OperationList.h"

namespace Corvalde::Installer {

class LauncherConnection;

// What LoadAndValidateScript gives back: the load result and whether the
// start may go on (false: it has reported and run the completion step).
struct ScriptLoadResult {
    InstallerResult result;
    bool mayGoOn = false;
};

class InstallerEngine {
public:
    InstallerEngine();
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // The install script of the current run; first, so it is destroyed last.
    OperationList operations;
    std::atomic<bool> stopFlag{false};
    // The install thread is running.
    std::atomic<bool> busy{false};
    // Page shown in the progress sheet during the installation; empty: none.
    STL::String notesPage;
    // Verdict of the last install sequence.
    std::atomic<bool> success{false};
    // Stop requests are ignored while the sequence commits and cleans up.
    std::atomic<bool> stopBlocked{false};
    // The application's engine thread and its quit path hand control back
    // and forth through these.
    Thread::Event wakeEvent;
    Thread::Event doneEvent;
    LauncherConnection* launcherConnection = nullptr;
    std::atomic<bool> launcherConnected{false};
    // The downloader's logging setting; -1 until read.
    std::atomic<int32_t> loggingLevel{-1};
    // Handed in by StartClientChannel; nothing in the engine reads it.
    std::atomic<bool> toolsFlag{false};

    // ---- flags and small services -------------------------------------------
    // Unless stopping is blocked: disables the stop button and sets the flag.
    static void RequestStop();
    // The launching process's cancel, and a failed progress send.
    static void Cancel();
    static bool IsStopRequested();
    // The localised text a stopped run reports.
    static STL::String StopText();
    static bool IsBusy();
    // Sets stopBlocked; false when a stop was requested before, so the
    // caller can still honour it instead of committing.
    static bool BlockStop();
    // Enabled: makes the connection to the launching process on the
    // loopback port and connects it with client id 1001; false when that
    // fails (the object is kept until exit). Not enabled: true, nothing made.
    static bool StartClientChannel(bool enabled, uint16_t port, bool toolsFlag);
    static void SendProgress(uint32_t value, uint32_t total);
    static void SendText(const char* text);
    static void ToggleShow();
    // Read once from the registry emulation; 0 when the value is missing.
    static int32_t GetLoggingLevel();
    // Per-run state back to the start; busy, stopBlocked, notesPage and the
    // connection stay.
    static void Reset();
    // "InstallCD\InstallerFileList\InstallerFileList.xml", or the expansion
    // of {InstallerFileListPath} when Symbols defines it; fixed on first use.
    static STL::String GetInstallerFileListPath();
    // A result of code above 2 is in the list.
    static bool HasFailure(const ResultList& results);

    // ---- start (engine thread) ------------------------------------------------
    // Sets the run conditions (fields of a comma-separated text up to the
    // first empty one), loads and checks the script, asks about warnings
    // and starts the install thread. Does nothing while busy.
    static void StartInstall(const char* conditions);
    static ScriptLoadResult LoadAndValidateScript();

    // ---- phase runner --------------------------------------------------------
    // Drains the installer job controller: the worst status of the jobs,
    // {4, ""} on a stop; aborts the jobs on a failure. stopAtLowMark returns
    // as soon as the backlog is at or below the low mark.
    static InstallerResult WaitForJobs(bool stopAtLowMark);
    // Abandons queued and running jobs and their queued statuses.
    static void AbortJobs();
    // Judges one result of a phase (which it may change) and says whether
    // the phase may go on; stopSeen is the phase's own flag.
    static bool HandleResult(InstallerResult& result, ResultList& results, bool& stopSeen);
    // Runs one phase over the list.
    static bool RunPhase(OperationList& list, OperationPhase phase, ResultList& results);

    // ---- install thread ----------------------------------------------------------
    // Preflight to clean-up; true when every step succeeded.
    static bool Install(ResultList& results);
    // Rolls the conflict manager back and shows what the rollback reported.
    static void RollbackAndReport();
    // The two halves: the completion step rolls back always, and reports
    // only without a launcher connection.
    static void Rollback(ResultList& results);
    static void ReportRollback(const ResultList& results);
    // Writes and clears the HTML install log when it holds entries and the
    // product names a log file.
    static void WriteHtmlInstallLog();
};

// The global instance, built before main and destroyed at exit.
InstallerEngine& GetInstallerEngine();

// The body of the install thread (started detached; the argument is unused).
void InstallThreadMain(void* unused);
// The completion step: the main thread runs it after the install thread;
// the engine thread calls it directly when a start ends early.
void InstallCompleteOnMainThread();

}  // namespace Corvalde::Installer
