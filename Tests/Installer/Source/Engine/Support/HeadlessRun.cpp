/*
 * Runs a whole installation without a user interface and reduces its end to success, stopped or
 * failed. The calling thread fills the global tables, starts the engine on a detached thread and
 * serves the bridge's main loop until no thread is live. The settings stay in the caller's frame
 * and the outcome is read from global state, so both rely on that wait.
 */
#include "HeadlessRun.h"

#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtilities.h"
#include "QRegCompat/QRegCompat.h"
#include "TestElements.h"

namespace Corvalde::Installer::Testing {
namespace {

struct EngineRun {
    STL::String installFolder;
    STL::String uninstallFolder;
    STL::String conditions;
};

void EngineThreadMain(void* argument)
{
    const EngineRun& run = *static_cast<const EngineRun*>(argument);
    // The reset comes first so that it cannot discard the folders set after it, and both must be
    // in place before the install starts.
    InstallerEngine::Reset();
    GetInstallerState().installFolder = run.installFolder;
    if (!run.uninstallFolder.empty()) GetInstallerState().uninstallFolder = run.uninstallFolder;
    InstallerEngine::StartInstall(run.conditions.c_str());
}

}  // namespace

RunOutcome RunHeadlessInstallation(HeadlessBridge& bridge, const char* script, const char* installFolder,
                                   const char* conditions)
{
    RunSetup setup;
    setup.script = script;
    setup.installFolder = installFolder;
    setup.conditions = conditions;
    return RunHeadlessInstallation(bridge, setup);
}

RunOutcome RunHeadlessInstallation(HeadlessBridge& bridge, const RunSetup& setup)
{
    const char* const script = setup.script != nullptr ? setup.script : "";
    const char* const uninstallFolder = setup.uninstallFolder != nullptr ? setup.uninstallFolder : "";
    // Null settings become empty texts, and folders are turned into installer form: "/opt/game"
    // becomes "\opt\game".
    EngineRun run{ToInstallerPath(STL::String(setup.installFolder != nullptr ? setup.installFolder : "")),
                  uninstallFolder[0] != '\0' ? ToInstallerPath(STL::String(uninstallFolder)) : STL::String(),
                  setup.conditions != nullptr ? setup.conditions : ""};
    Global::Symbols().Define("OriginalInstallPath", run.installFolder.c_str());
    GetStandInApplicationServices().MapInstallerData("InstallerFileList.xml", script);
    RegisterTestElements();
    GetConditions().AddBuiltInConditions();

    const bool started = bridge.StartDetachedThread(&EngineThreadMain, &run);
    // The completion step may quit the loop while a thread still ends.
    while (started) {
        bridge.RunMainLoop();
        // Returning while a thread is live would end the lifetime of run, which the engine thread
        // reads by reference.
        if (bridge.GetLiveThreads() == 0) break;
    }

    // The cleanup also runs when the thread could not be started.
    QRegFlush();
    DeleteTempDataFolder();
    if (!started) return RunOutcome::kFailed;
    // A run that succeeded has committed everything: a stop that came after
    // the sequence, while the run reported, changed nothing.
    if (GetInstallerEngine().success) return RunOutcome::kSuccess;
    return InstallerEngine::IsStopRequested() ? RunOutcome::kStopped : RunOutcome::kFailed;
}

const char* GetRunOutcomeName(RunOutcome outcome)
{
    switch (outcome) {
        case RunOutcome::kSuccess: return "success";
        case RunOutcome::kStopped: return "stopped";
        // Leaves the switch so that a value outside the enumeration also reads as "failed".
        case RunOutcome::kFailed: break;
    }
    return "failed";
}

}  // namespace Corvalde::Installer::Testing
