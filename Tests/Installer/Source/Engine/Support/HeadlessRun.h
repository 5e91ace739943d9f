// One whole installation of a script of test elements, in this process and
// without a window, as the developer tool and the benchmarks run it.
//
// 1. The calling thread is the main thread: it has installed the headless
//    bridge and runs its loop until the run has ended.
// 2. The engine thread is a thread of the bridge: it resets the engine,
//    sets the install folder (which the reset clears) and starts the
//    installation; the install thread and the completion step follow as
//    in the application.
// 3. Before the run: "{OriginalInstallPath}" is defined as the install
//    folder, "InstallerFileList.xml" is mapped to the script, the test
//    elements are registered and the built-in conditions are set. After
//    it: the settings store is flushed and the temporary data folder is
//    deleted.
#pragma once

#include "Engine/HeadlessBridge.h"

namespace Corvalde::Installer::Testing {

enum class RunOutcome {
    kSuccess,
    kFailed,
    // The run did not succeed and the stop flag was set, which the
    // non-destructive mode does too.
    kStopped,
};

// script and installFolder are absolute POSIX or installer paths;
// conditions is a comma-separated list of run conditions.
RunOutcome RunHeadlessInstallation(HeadlessBridge& bridge, const char* script, const char* installFolder,
                                   const char* conditions);

// What a run sets after the engine's reset, which clears the folders.
struct RunSetup {
    const char* script = nullptr;
    const char* installFolder = nullptr;
    const char* conditions = nullptr;
    // Empty or null: the reset's empty uninstall folder stays.
    const char* uninstallFolder = nullptr;
};

RunOutcome RunHeadlessInstallation(HeadlessBridge& bridge, const RunSetup& setup);

const char* GetRunOutcomeName(RunOutcome outcome);

}  // namespace Corvalde::Installer::Testing
