// The start-up of one run, on the engine thread: the installer's paths,
// streaming and the installer's own download when their files lie beside
// the application, the launcher connection in hidden mode, the working
// archive, the symbol files, disk space, the one-instance rule, the
// symbols the install script relies on and, for a patch, the generated
// install script.
//
// 1. Every failure has been shown (or the message log has it) or ends the
//    run quietly: a failed launcher connection, another instance, nothing
//    to patch.
// 2. The patch planner runs only for a patch: a working archive holding
//    patch.cmd, or patchlist or externalpatchcmd on the command line. A
//    plain product installs from its own install script.
// 3. A second run of the same process keeps a launcher connection that is
//    still up instead of saying hello again.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class QPKArchive;

namespace StartUp {

// The launcher port of the hiddenPort option: its number masked to 16
// bits, 9112 when the option is empty.
uint16_t HiddenPort(const char* option);

// One result shown with a title, buttons and default answer; the answer.
int32_t ReportResult(const InstallerResult& result, const char* title, const char* button1, const char* button2,
                     int32_t defaultAnswer);

// The expansion of a built-in archive candidate: {BootstrapEXE}, {Bundle}
// and {BootstrapPath}; any other name becomes "?".
STL::String ExpandTomeText(const char* text);
// Opens the working archive; path is the last candidate tried.
void OpenPatchArchive(QPKArchive& archive, STL::String& path);

// The lock name of the product: every byte other than A-Z, a-z, 0-9, '.',
// '_' and '-' as %XX.
STL::String SingleInstanceLockName(const char* name);
// True when another instance of the product runs. Only the first call of a
// process looks; later calls answer false.
bool CheckSingleInstance();

// The sequence; true when the run may go on.
bool InstallerStartUp();

// The generated install script, when this process generated one.
STL::String GetInstallScriptPath();

// The installer's own download: resumed or handed to the download
// manager when an installation ends, paused while one runs.
void EndInstallerDownload();
void PauseInstallerDownload();

// Forgets the single-instance lock and the generated script, for tests.
void ResetForTesting();

}  // namespace StartUp
}  // namespace Corvalde::Installer
