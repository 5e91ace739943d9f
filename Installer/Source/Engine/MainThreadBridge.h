// The one way from the engine's threads to the user interface.
//
// The application puts its window behind this interface; the engine runs
// headless behind HeadlessBridge, and tests script it. Waiting rules: the
// progress sheet's show and hide wait until done; message, progress value,
// stop button and window toggle do not; WaitForProgressOK, ShowErrorSheet
// and RequestDisc block until the user answers. A waiting call made on the
// main thread itself runs at once, so the main thread never waits on
// itself.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

using StatusList = std::vector<InstallerStatus, Memory::AllocSTL<InstallerStatus>>;
using BridgeFunction = void (*)(void* argument);

class MainThreadBridge {
public:
    virtual ~MainThreadBridge() = default;

    virtual void RunOnMainThread(BridgeFunction function, void* argument, bool wait) = 0;
    // Returns at once; false when no thread could be started.
    virtual bool StartDetachedThread(BridgeFunction function, void* argument) = 0;
    // notesPage may be empty.
    virtual void ShowProgressSheet(const char* notesPage) = 0;
    virtual void HideProgressSheet() = 0;
    // An empty format shows the text as it is.
    virtual void SetProgressMessage(const char* text, const char* format, int32_t flag) = 0;
    // Fractions of 0 or less are dropped.
    virtual void PostProgressValue(float fraction, int32_t number, const char* text) = 0;
    virtual void DisableProgressStop() = 0;
    virtual void WaitForProgressOK() = 0;
    virtual void ToggleMainWindow() = 0;
    // secondButton may be null. 1 = first button, 2 = second.
    virtual int32_t ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                                   const char* secondButton) = 0;
    // Closes an open error sheet and waits until it is closed.
    virtual void CancelErrorDialog() = 0;
    // The completion notice when the installer is not the front process.
    virtual void PostCompletionNotice(const char* applicationName, const char* message) = 0;
    virtual void QuitInstaller() = 0;
    virtual void RestartComputer(const char* message) = 0;
    // The sound hook of failed runs; the installer data name of the sound.
    virtual InstallerResult PlaySound(const char* name, int32_t first, int32_t second) = 0;
    // Asks for the disc called displayName: the volume named volumeName on
    // which relativePath (when not empty) is a file. Returns the found
    // volume's root in installer form, or "" when the user cancels.
    virtual STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName) = 0;
};

// Installs the bridge (it must outlive its installation) and makes it the
// receiver of install progress. Null restores the built-in headless
// bridge. Returns the previous one.
MainThreadBridge* SetMainThreadBridge(MainThreadBridge* bridge);
MainThreadBridge& GetMainThreadBridge();

// The free functions forward to the installed bridge.
void RunOnMainThread(BridgeFunction function, void* argument, bool wait);
bool StartDetachedThread(BridgeFunction function, void* argument);
void ShowProgressSheet(const char* notesPage);
void HideProgressSheet();
void SetProgressMessage(const char* text, const char* format, int32_t flag);
void PostProgressValue(float fraction, int32_t number, const char* text);
void DisableProgressStop();
void WaitForProgressOK();
void ToggleMainWindow();
int32_t ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                       const char* secondButton);
void CancelErrorDialog();
void PostCompletionNotice(const char* applicationName, const char* message);
void QuitInstaller();
void RestartComputer(const char* message);
InstallerResult PlaySound(const char* name, int32_t first, int32_t second);
STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName);

}  // namespace Corvalde::Installer
