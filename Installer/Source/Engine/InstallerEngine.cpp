/*
 * Controls an installation from outside its sequence: stop requests, the link to the launching
 * process, and the reset of shared state. The static methods reach the single engine through
 * GetInstallerEngine and talk to the install thread through its atomic flags. A stop only raises a
 * flag that the running work has to poll, and BlockStop closes that door before the commit.
 * Progress and text go to the launcher only while launcherConnected is set.
 */
#include "Engine/InstallerEngine.h"

#include <mutex>

#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerState.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/StatusReport.h"
#include "QRegCompat/QRegCompat.h"

namespace Corvalde::Installer {
namespace {

constexpr int32_t kLauncherClientId = 1001;

// Orders a stop request against the install sequence's blocking of stops:
// once the sequence has blocked them, no request can still slip in.
std::mutex& StopMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace

InstallerEngine::InstallerEngine()
{
    // The globals the engine resets and reads are built first, so that
    // they outlive it at exit.
    GetInstallerState();
    GetConflictManager();
    GetHtmlInstallLog();
    GetInstallProgress();
    GetConditions();
    Global::Symbols();
    StopMutex();
}

InstallerEngine::~InstallerEngine()
{
    if (launcherConnection != nullptr) {
        launcherConnection->Close();
        delete launcherConnection;
        launcherConnection = nullptr;
    }
}

InstallerEngine& GetInstallerEngine()
{
    static InstallerEngine engine;
    return engine;
}

namespace {
// Forces construction during static initialisation, and with it the globals named in the
// constructor, instead of at the first use by some thread.
[[maybe_unused]] const InstallerEngine& gBuiltBeforeMain = GetInstallerEngine();
}  // namespace

void InstallerEngine::RequestStop()
{
    InstallerEngine& engine = GetInstallerEngine();
    std::lock_guard<std::mutex> lock(StopMutex());
    // If the request gets the mutex first, BlockStop sees the flag and returns false; if BlockStop
    // gets it first, the request ends here and the flag stays clear.
    if (engine.stopBlocked.load()) return;
    DisableProgressStop();
    engine.stopFlag.store(true);
}

void InstallerEngine::Cancel() { RequestStop(); }

bool InstallerEngine::IsStopRequested() { return GetInstallerEngine().stopFlag.load(); }

bool InstallerEngine::IsBusy() { return GetInstallerEngine().busy.load(); }

// Returns false when a stop was already requested. Stops are blocked even then, so the caller must
// clear stopBlocked on every way out.
bool InstallerEngine::BlockStop()
{
    InstallerEngine& engine = GetInstallerEngine();
    std::lock_guard<std::mutex> lock(StopMutex());
    engine.stopBlocked.store(true);
    return !engine.stopFlag.load();
}

bool InstallerEngine::StartClientChannel(bool enabled, uint16_t port, bool toolsFlag)
{
    InstallerEngine& engine = GetInstallerEngine();
    engine.toolsFlag.store(toolsFlag);
    // A disabled channel still records toolsFlag and leaves an existing connection as it is.
    if (!enabled) return true;
    // A second channel replaces the first rather than leaking it.
    if (engine.launcherConnection != nullptr) {
        engine.launcherConnected.store(false);
        engine.launcherConnection->Close();
        delete engine.launcherConnection;
        engine.launcherConnection = nullptr;
    }
    // The engine owns this raw pointer from here on; the next enabled call or the destructor
    // deletes it.
    engine.launcherConnection = CreateLauncherConnection(port).release();
    if (engine.launcherConnection == nullptr) return false;
    // A failed connect keeps the object but leaves launcherConnected false, so nothing is sent
    // through it.
    if (!engine.launcherConnection->Connect(kLauncherClientId, &engine)) return false;
    // Raised last, because the senders test this flag and not the pointer.
    engine.launcherConnected.store(true);
    return true;
}

void InstallerEngine::SendProgress(uint32_t value, uint32_t total)
{
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.launcherConnected.load()) engine.launcherConnection->SendProgress(value, total);
}

void InstallerEngine::SendText(const char* text)
{
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.launcherConnected.load()) engine.launcherConnection->SendText(text != nullptr ? text : "", 0, 0);
}

void InstallerEngine::ToggleShow() { ToggleMainWindow(); }

int32_t InstallerEngine::GetLoggingLevel()
{
    InstallerEngine& engine = GetInstallerEngine();
    const int32_t cached = engine.loggingLevel.load();
    // -1 means not read yet. A failed read is cached as 0, so the registry is not asked again.
    if (cached != -1) return cached;
    int32_t value = 0;
    if (!QRegLoadValue("Corvalde Downloader", "Logging", kQRegCurrentUser, &value)) value = 0;
    engine.loggingLevel.store(value);
    return value;
}

// Clears what one run leaves behind. The launcher connection, busy and stopBlocked are not
// touched, so a stop blocked by BlockStop stays blocked across this call.
void InstallerEngine::Reset()
{
    InstallerEngine& engine = GetInstallerEngine();
    GetConditions().ClearRunConditions();
    GetInstallProgress().Reset();
    GetConflictManager().Reset();
    GetInstallerState().Reset();
    GetHtmlInstallLog().Clear();
    engine.operations.Clear();
    engine.stopFlag.store(false);
    SetErrorSheetShowing(false);
    engine.success.store(false);
}

STL::String InstallerEngine::GetInstallerFileListPath()
{
    // Evaluated once, at the first call: the symbol must be defined by then, and later changes to
    // it have no effect.
    static const STL::String path = [] {
        Symbols& symbols = Global::Symbols();
        if (symbols.Contains("InstallerFileListPath")) return symbols.Expand("{InstallerFileListPath}");
        return STL::String("InstallCD\\InstallerFileList\\InstallerFileList.xml");
    }();
    return path;
}

bool InstallerEngine::HasFailure(const ResultList& results)
{
    for (const InstallerResult& result : results)
        if (IsFailure(result)) return true;
    return false;
}

}  // namespace Corvalde::Installer
