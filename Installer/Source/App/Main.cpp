// corvalde-installer: the installer program. The front end is the one that
// CORVALDE_UI chooses; the engine thread runs start-up and the run, and
// termination runs the shutdown and empties the deletion list. The exit
// status says success (0), failure (1) or a stop (2).
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>

#include "App/AppBridge.h"
#include "App/EngineThread.h"
#include "App/Installer.h"
#include "App/MachineIdentity.h"
#include "App/Services.h"
#include "App/Shutdown.h"
#include "App/Terminal/TerminalFrontEnd.h"
#include "App/UiModel.h"
#include "Engine/MainThreadBridge.h"
#include "FlatDownloaderServices.h"
#include "Operations/RegisterScriptOperations.h"
#include "Patch/PatchPlanServices.h"
#include "Repack/RegisterRepackOperations.h"
#include "Streaming/EngineStreamingServices.h"

namespace {

namespace Installer = Corvalde::Installer;
namespace Downloader = Corvalde::Downloader;

// A quit held during start-up and the completion step may both end the
// application: the shutdown runs once.
int Terminate()
{
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) {
        Installer::InstallerShutdown();
        Installer::EmptyDeletionList();
    }
    return Installer::EngineThread::GetExitStatus();
}

}  // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    Installer::InstallSignalHandlers();
    Installer::InstallApplicationServices();
    Installer::InstallPatchPlanServices();
    Installer::InstallStreamingServices();
    {
        uint8_t identity[Installer::kMachineIdentitySize];
        Downloader::InstallDownloaderServices(Installer::GetMachineIdentity(identity) ? identity : nullptr);
    }
    Installer::RegisterScriptOperations();
    Installer::RegisterRepackOperations();
    Installer::Installer::ClassInitialize();

    std::unique_ptr<Installer::FrontEnd> frontEnd(Installer::SelectFrontEnd());
    Installer::Ui::UiModel model(*frontEnd);
    Installer::AppBridge bridge(model, *frontEnd);
    Installer::SetMainThreadBridge(&bridge);
    frontEnd->Attach(model);
    Installer::Installer::SetEngineEntry(&Installer::EngineThread::InstallerThreadMain);
    Installer::Installer::SetQuitHook(&Installer::EngineThread::RequestQuit);
    Installer::Installer::SetTerminateHook(&Terminate);
    const int status = Installer::RunInstaller(*frontEnd, &model);
    frontEnd->Restore();
    std::fflush(nullptr);
    // The engine thread may still sit in a wait; static destructors must
    // not run under it.
    std::_Exit(status);
}
