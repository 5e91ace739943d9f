// The application object: the life cycle of the installer process around
// its main loop.
//
// 1. The class initialiser parses the command line once and decides
//    whether the process comes to the front.
// 2. Load sets the global pointer and raises the open-file limit.
// 3. DidFinishLaunching starts the engine-thread entry on a thread of its
//    own; without an entry nothing starts.
// 4. A quit is refused, with a beep, while the engine is busy; otherwise the
//    terminate hook runs and the main loop ends with its status.
// 5. SIGINT, SIGTERM and SIGHUP reach the main thread through a pipe: while
//    busy they ask the engine to stop, otherwise they quit.
#pragma once

#include "App/FrontEnd.h"
#include "Corvalde/Sys/Allocator_STL.h"
#include "Corvalde/Sys/Process.h"

namespace Corvalde::Installer {

namespace Ui {
class UiModel;
}

using ThreadFunction = void (*)(void* argument);
// Runs on the main thread once a quit is accepted; answers the status the
// main loop ends with.
using TerminateHook = int (*)();

class Installer {
public:
    explicit Installer(FrontEnd& frontEnd);
    ~Installer();
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    // The process's own arguments (GetArguments), or the given list.
    static void ClassInitialize();
    static void ClassInitialize(const Process::ArgumentList& arguments);
    // The global pointer that Load set; null before and after.
    static Installer* Get();
    // Set by the program before DidFinishLaunching; null starts nothing.
    static void SetEngineEntry(ThreadFunction entry);
    // Null: the loop ends with status 0.
    static void SetTerminateHook(TerminateHook hook);
    // Asked first by Quit; true when it took the quit over (it ends the
    // application itself later through Terminate).
    using QuitHook = bool (*)();
    static void SetQuitHook(QuitHook hook);

    // With a window model attached, also opens the skin archive of the
    // bundle's resources and gives the menus the bundle name; false (after
    // one line naming the archive on standard error) when the skin archive
    // cannot be opened: the program then ends before any thread starts.
    bool Load();
    // The windows of this application; null runs without any.
    void SetUiModel(Ui::UiModel* model) { ui_ = model; }
    Ui::UiModel* uiModel() { return ui_; }
    // A click on the application's icon: the progress window comes to the
    // front; always true.
    bool Reopen(bool hasVisibleWindows);
    void ShowMainWindow(bool show);
    void ShowToggle();
    void MiniaturizeWindow();
    void ClickedErrorSheetButton1();
    // A document opened on the application becomes the installer path.
    bool OpenFile(const char* path);
    void DidFinishLaunching();
    bool ShouldTerminate();
    void WillTerminate();
    void Quit();
    // The quit without the hook: refused while busy, else terminates.
    void Terminate();
    bool ValidateMenuItem() const;
    void WakeUp();
    // What a termination signal does, on the main thread.
    void HandleSignal(int signal);

    // Starts function(argument) on a new detached thread inside an
    // autorelease pool; false when the thread could not be started. Any
    // thread may call it; the bridge's thread starter forwards here.
    static bool StartDetachedThread(ThreadFunction function, void* argument);

    FrontEnd& frontEnd() { return frontEnd_; }

private:
    FrontEnd& frontEnd_;
    Ui::UiModel* ui_ = nullptr;
};

// The title with its first '*' replaced by the bundle name: the text before
// it, the name, then the text up to a second '*'. Titles without '*' stay.
STL::String ExpandMenuTitle(const char* title, const char* bundleName);
// CFBundleName of the bundle's Contents/Info.plist; else the bundle
// folder's name without ".app"; empty without a bundle.
STL::String GetBundleName();

// Termination signals write their number into a pipe; false when the pipe
// or a handler cannot be set up. Safe to call more than once.
bool InstallSignalHandlers();

// Steps 4 on of the program: the main-thread runner, the application
// object with Load, the opened document, DidFinishLaunching and the main
// loop, whose status it returns.
int RunInstaller(FrontEnd& frontEnd);
// The same with the window model attached to the application object.
int RunInstaller(FrontEnd& frontEnd, Ui::UiModel* model);
// The program's entry point.
int InstallerMain(int argc, char** argv);

}  // namespace Corvalde::Installer
