/*
 * Routes the engine's user interface requests to one current bridge: the one held in an atomic
 * pointer, or a function-local HeadlessBridge while that pointer is null. The free functions look
 * the bridge up anew on each call and turn null strings into "" before forwarding; only
 * secondButton keeps its null. Setting a bridge also connects or clears the hook that carries
 * install progress here.
 */
#include "Engine/MainThreadBridge.h"

#include <atomic>

#include "Engine/HeadlessBridge.h"
#include "Engine/InstallProgress.h"

namespace Corvalde::Installer {
namespace {

HeadlessBridge& BuiltInBridge()
{
    // Built on the first call, so a caller that runs during static initialisation elsewhere still
    // gets a finished bridge.
    static HeadlessBridge bridge;
    return bridge;
}

// Built before main, so that its main thread is the program's.
[[maybe_unused]] const HeadlessBridge& gBuiltBeforeMain = BuiltInBridge();

// Not owned; null stands for the built-in bridge.
std::atomic<MainThreadBridge*> installed{nullptr};

MainThreadBridge& Current()
{
    // Load once: a second read after the test could return null if another thread swaps the bridge
    // in between.
    MainThreadBridge* bridge = installed.load();
    return bridge != nullptr ? *bridge : BuiltInBridge();
}

void ForwardProgress(float fraction, int32_t number, const char* text)
{
    if (fraction > 0.0f) Current().PostProgressValue(fraction, number, text != nullptr ? text : "");
}

}  // namespace

MainThreadBridge* SetMainThreadBridge(MainThreadBridge* bridge)
{
    // The bridge goes in before the hook is set, so the first forwarded progress value already
    // reaches the new one.
    MainThreadBridge* previous = installed.exchange(bridge);
    SetPostProgressHook(bridge != nullptr ? &ForwardProgress : nullptr);
    // Never null: with nothing installed the caller gets the built-in bridge. Passing that back
    // installs it by address with the progress hook set, whereas passing null clears the hook.
    return previous != nullptr ? previous : &BuiltInBridge();
}

MainThreadBridge& GetMainThreadBridge() { return Current(); }

void RunOnMainThread(BridgeFunction function, void* argument, bool wait)
{
    Current().RunOnMainThread(function, argument, wait);
}
bool StartDetachedThread(BridgeFunction function, void* argument)
{
    return Current().StartDetachedThread(function, argument);
}
void ShowProgressSheet(const char* notesPage) { Current().ShowProgressSheet(notesPage != nullptr ? notesPage : ""); }
void HideProgressSheet() { Current().HideProgressSheet(); }
void SetProgressMessage(const char* text, const char* format, int32_t flag)
{
    Current().SetProgressMessage(text != nullptr ? text : "", format != nullptr ? format : "", flag);
}
void PostProgressValue(float fraction, int32_t number, const char* text)
{
    if (fraction <= 0.0f) return;
    Current().PostProgressValue(fraction, number, text != nullptr ? text : "");
}
void DisableProgressStop() { Current().DisableProgressStop(); }
void WaitForProgressOK() { Current().WaitForProgressOK(); }
void ToggleMainWindow() { Current().ToggleMainWindow(); }
int32_t ShowErrorSheet(const StatusList& statuses, const char* heading, const char* firstButton,
                       const char* secondButton)
{
    return Current().ShowErrorSheet(statuses, heading != nullptr ? heading : "", firstButton != nullptr ? firstButton : "",
                                    secondButton);
}
void CancelErrorDialog() { Current().CancelErrorDialog(); }
void PostCompletionNotice(const char* applicationName, const char* message)
{
    Current().PostCompletionNotice(applicationName != nullptr ? applicationName : "", message != nullptr ? message : "");
}
void QuitInstaller() { Current().QuitInstaller(); }
void RestartComputer(const char* message) { Current().RestartComputer(message != nullptr ? message : ""); }
InstallerResult PlaySound(const char* name, int32_t first, int32_t second)
{
    return Current().PlaySound(name != nullptr ? name : "", first, second);
}
STL::String RequestDisc(const char* volumeName, const char* relativePath, const char* displayName)
{
    return Current().RequestDisc(volumeName != nullptr ? volumeName : "", relativePath != nullptr ? relativePath : "",
                                 displayName != nullptr ? displayName : "");
}

}  // namespace Corvalde::Installer
