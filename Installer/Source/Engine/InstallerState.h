// The one process-wide record of the running install script.
//
// Built before main by its source file's static initialiser and destroyed at
// exit. Takes no lock: the engine, install and main threads use it in turn.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

class InstallerState {
public:
    InstallerState() = default;
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Set by the execute phase only (to 0 and the list's length);
    // FileOperation::CountExecuted adds 1 to the first.
    int32_t executedOperations = 0;
    int32_t phaseOperationCount = 0;
};

// The global instance.
InstallerState& GetInstallerState();

}  // namespace Corvalde::Installer
