// The install thread: the install sequence over the operation list, the
// report of its outcome, and the completion step on the main thread.
//
// 1. Nothing that stood on disk before changes until the commit; a failed,
//    stopped or non-destructive run is rolled back, and a run that failed
//    after its commit keeps the committed files.
// 2. From the commit on, stop requests are ignored.
// 3. The thread reaches the user interface only through the bridge.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Corvalde/Sys/Error.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Process.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallProgress.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/LauncherConnection.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/PatchServices.h"
#include "Engine/ProductNames.h"
#include "Engine/StatusReport.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Engine/TrackerServices.h"

namespace Corvalde::Installer {
namespace {

constexpr uint64_t kMinimumFreeSpace = 41943040;  // 40 MiB
constexpr const char* kNondestructiveText =
    "Installation completed successfully in non-destructive mode. All changes have been undone.";
constexpr const char* const kCleanUpFolders[] = {"temp", "Temporary", "Trash"};

STL::String Localized(const char* key) { return FormatLocalizedMessage(key); }

bool HasOption(uint32_t index) { return GetOption(index)[0] != '\0'; }

void SetMessage(const char* key) { SetProgressMessage(Localized(key).c_str(), "", 1); }

// A range of the whole bar that pops itself on every way out.
class ProgressRange {
public:
    ProgressRange(float start, float length) { GetInstallProgress().PushRange(start, length); }
    ~ProgressRange() { GetInstallProgress().PopRange(); }
    ProgressRange(const ProgressRange&) = delete;
    ProgressRange& operator=(const ProgressRange&) = delete;
};

// The leading decimal digits; 0 when there are none or they do not fit 32
// bits, so the caller keeps its default.
uint32_t LeadingNumber(const STL::String& text)
{
    uint64_t value = 0;
    std::size_t index = 0;
    for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
        value = value * 10 + static_cast<uint64_t>(text[index] - '0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(value);
}

// A base folder that the clean-up may delete in: an undefined symbol stays
// "{OriginalInstallPath}", a relative path, and an empty one would make
// "\temp" the folder /temp.
bool IsCleanUpBase(const STL::String& base)
{
    return !base.empty() && (base[0] == '/' || base[0] == '\\') && base.find('{') == STL::String::npos;
}

STL::String ComparableFolder(const STL::String& folder)
{
    STL::String text = ToInstallerPath(folder);
    StripTrailingSeparators(text);
    return text;
}

void CleanUpFolders(const STL::String& base)
{
    if (!IsCleanUpBase(base)) return;
    for (const char* name : kCleanUpFolders) DeleteFolderTree(base.c_str(), name, 6);
}

void PlayFailureSoundOnMain(void*) { PlaySound("Audio\\InstallFailed.wav", 1, 40); }

void CompleteOnMain(void*) { InstallCompleteOnMainThread(); }

// The repair program sits in the install folder, which the user or other
// programs may write; run it only when nobody but root or this user could
// have put it there.
bool IsTrustedRepairProgram(const STL::String& path)
{
    struct stat program {};
    if (lstat(path.c_str(), &program) != 0) return false;
    if (!S_ISREG(program.st_mode)) return false;
    if ((program.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
    if (program.st_uid != 0 && program.st_uid != getuid()) return false;
    if ((program.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    const std::size_t slash = path.rfind('/');
    const STL::String folder = slash == STL::String::npos ? STL::String(".")
                               : slash == 0               ? STL::String("/")
                                                          : path.substr(0, slash);
    struct stat parent {};
    if (stat(folder.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return false;
    return (parent.st_mode & S_IWOTH) == 0;
}

void AppendStreamingErrors(ResultList& results)
{
    std::vector<const Error::Record*> found;
    if (!Error::FindByModule(Error::GetChain(), Error::kModuleStreamingRangeFetch, found)) return;
    for (const Error::Record* record : found)
        results.push_back(InstallerResult{kResultError, STL::String(record->text != nullptr ? record->text : "")});
}

void SendStartStatistics()
{
    Tracker::SetAppName("VINS");
    Tracker::SetLocale(Global::InstallerProductDefs().Expand("{LocCode}").c_str());
    char bundle[1024];
    if (!Process::GetBundlePath(bundle, sizeof bundle)) bundle[0] = '\0';
    Version::VersionNumber version;
    version.SetInvalid();
    Version::ReadBundleVersion(bundle, version);
    Tracker::SetVersion(FormatUIString("%d", version.parts[3]).c_str());
    Tracker::SendStatus(0, 0, 0);
}

void SendEndStatistics(bool succeeded, bool stopped)
{
    Tracker::SendMessage(GetStreamingStatistics().c_str());
    Tracker::SendStatus(2, succeeded ? 0 : stopped ? 1 : 2, 0);
    SetStreamingBackgroundDownload(false, 1);
    ClearStreamingRequests();
    PauseInstallerDownload();
}

}  // namespace

bool InstallerEngine::Install(ResultList& results)
{
    InstallerEngine& engine = GetInstallerEngine();
    InstallerState& state = GetInstallerState();
    OperationList& list = engine.operations;
    InstallProgress& progress = GetInstallProgress();

    {
        ProgressRange range(0.0f, 0.01f);
        if (!list.Preflight(results)) return false;
    }
    {
        ProgressRange range(0.01f, 0.01f);
        if (IsStreamingInitialized()) {
            EndInstallerDownload();
            SetStreamingRateLimit(0, 1000);
        }
        if (IsStreamingInitialized()) {
            if (!list.Preload(results)) return false;
            InstallURLCache();
            SetStreamingBackgroundDownload(true, 1);
        }
        if (IsStreamingInitialized()) SetStreamingRateLimit(5000, 1000);
    }
    {
        ProgressRange range(0.02f, 0.96f);
        InstallerJobController& controller = state.GetJobController();
        controller.ConfigureJobQueues();
        controller.SetQueueLimits(50, 200);
        InstallerProductData& product = Global::InstallerProductData();
        if (product.Contains("SizeLimitForJob")) {
            const uint32_t limit = LeadingNumber(product.Expand("{SizeLimitForJob}"));
            if (limit != 0) state.sizeLimitForJob = limit;
        }
        if (!list.Execute(results)) return false;
    }

    if (HasOption(kOptionNondestructive)) {
        engine.stopFlag.store(true);
        results.push_back(InstallerResult{kResultCancel, STL::String(kNondestructiveText)});
        return false;
    }

    DisableProgressStop();
    // A stop that came after the execute phase's last check is still
    // honoured: nothing is committed yet.
    if (!BlockStop()) {
        engine.stopBlocked.store(false);
        return false;
    }

    {
        ProgressRange range(0.98f, 0.01f);
        ConflictManager& manager = GetConflictManager();
        if (!manager.ResolveConflicts(results)) {
            engine.stopBlocked.store(false);
            return false;
        }
        progress.SetProgress(0.5f);
        manager.LogNetChanges();
        progress.SetProgress(1.0f);
    }
    {
        ProgressRange range(0.99f, 0.01f);
        if (!list.Postflight(results)) {
            // The commit went through: the files stay, and the rollback of
            // the failure path leaves them, so the user is told that some
            // may be left behind.
            const InstallerResult warning{kResultWarning,
                                          Localized("{FilesMayBeLeftBehind} (InstallerEngine::Install)")};
            GetHtmlInstallLog().AppendStatus(warning);
            results.push_back(warning);
            engine.stopBlocked.store(false);
            return false;
        }
        const STL::String original = Global::Symbols().Expand("{OriginalInstallPath}");
        CleanUpFolders(original);
        const STL::String& installFolder = state.installFolder;
        const bool same = IsCleanUpBase(original) &&
                          String::EqualNoCase(ComparableFolder(original).c_str(),
                                              ComparableFolder(installFolder).c_str());
        if (!same) CleanUpFolders(ComparableFolder(installFolder));
    }
    progress.SetProgress(1.0f);
    engine.stopBlocked.store(false);
    return true;
}

void InstallThreadMain(void*)
{
    InstallerEngine& engine = GetInstallerEngine();
    InstallerState& state = GetInstallerState();
    engine.busy.store(true);
    ShowProgressSheet(engine.notesPage.c_str());
    SetMessage("{PreparingToInstall}");
    if (IsStreamingInitialized()) SendStartStatistics();

    ResultList results;
    const bool succeeded = InstallerEngine::Install(results);
    engine.success.store(succeeded);
    if (IsStreamingInitialized()) SendEndStatistics(succeeded, engine.stopFlag.load());

    const bool logToFile = HasOption(kOptionErrors);
    STL::String heading;
    STL::String repairProgram;
    bool offerRepair = false;
    if (succeeded) {
        heading = Localized("{InstalledWithWarnings}");
        PostCompletionNotice(GetInstallerTitle().c_str(), Localized("{InstallSuccessful}").c_str());
        InstallerEngine::WriteHtmlInstallLog();
        SetMessage("{InstallSuccessful}");
        if (!engine.launcherConnected.load() && !engine.notesPage.empty() && !logToFile) WaitForProgressOK();
    } else {
        InstallerProductData& product = Global::InstallerProductData();
        const InstallerResult disk = CheckFreeDiskSpace(state.installFolder.c_str(),
                                                        product.Expand("{DisplayProductName}").c_str(),
                                                        "{DiskIsTooFullFor%s}", kMinimumFreeSpace);
        if (disk.code >= kResultWarning) {
            results.push_back(disk);
            GetHtmlInstallLog().AppendStatus(disk);
        }
        const bool streaming = IsStreamingInitialized();
        SetMessage(streaming ? "{StoppingInstallation}" : "{CleaningUp}");
        GetConflictManager().Rollback(results);
        const bool stopped = engine.stopFlag.load();
        if (!stopped) RunOnMainThread(&PlayFailureSoundOnMain, nullptr, true);
        heading = Localized(streaming || stopped ? "{InstallStopped}" : "{InstallFailed}");
        if (!stopped && !logToFile && !state.installFolder.empty()) {
            repairProgram = ToPosixPath(AppendCharIfMissing(ComparableFolder(state.installFolder), '\\') +
                                        "Repair.exe");
            offerRepair = IsTrustedRepairProgram(repairProgram);
            if (offerRepair) results.push_back(InstallerResult{kResultMessage, Localized("{ClickRepairButton}")});
        }
        InstallerEngine::WriteHtmlInstallLog();
    }

    if (state.restartMode == 0) HideProgressSheet();
    if (results.empty()) {
        if (logToFile && succeeded)
            ShowStatusMessage(InstallerResult{kResultMessage, Localized("{InstallSuccessful}")},
                              Localized("{Installer}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
        // A stop collects no result of its own; without this line the message
        // log of a stopped run would read like one that never ran.
        else if (logToFile && engine.stopFlag.load())
            ShowStatusMessage(InstallerResult{kResultCancel, InstallerEngine::StopText()}, heading.c_str(),
                              Localized("{OK}").c_str(), nullptr, 1);
    } else {
        AppendStreamingErrors(results);
        const STL::String repairButton = Localized("{RepairButton}");
        const int32_t answer = ShowStatusMessages(results, heading.c_str(), Localized("{OK}").c_str(),
                                                  offerRepair ? repairButton.c_str() : nullptr, 1);
        // No shell and no arguments: the program is started as it stands.
        if (answer == 2 && offerRepair) Process::Launch(repairProgram.c_str(), nullptr, nullptr, false);
    }
    engine.busy.store(false);
    RunOnMainThread(&CompleteOnMain, nullptr, false);
}

void InstallerEngine::Rollback(ResultList& results) { GetConflictManager().Rollback(results); }

void InstallerEngine::ReportRollback(const ResultList& results)
{
    if (results.empty()) return;
    ShowStatusMessages(results, Localized("{InstallFailed}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
}

void InstallerEngine::RollbackAndReport()
{
    ResultList results;
    Rollback(results);
    ReportRollback(results);
}

void InstallerEngine::WriteHtmlInstallLog()
{
    HtmlInstallLog& log = GetHtmlInstallLog();
    if (log.IsEmpty()) return;
    const STL::String path = GetInstallLogPath(log);
    if (path.empty()) return;
    log.Write(path.c_str());
    log.Clear();
}

void InstallCompleteOnMainThread()
{
    InstallerEngine& engine = GetInstallerEngine();
    Conditions& conditions = GetConditions();
    const bool succeeded = engine.success.load();
    if (succeeded) {
        EnsureInstallFolderPermissions();
    } else {
        // The early exits of a start have no install thread that rolled
        // back, so the prepared objects go here whatever is connected; only
        // the report is left to the launching process.
        ResultList results;
        InstallerEngine::Rollback(results);
        if (!engine.launcherConnected.load()) InstallerEngine::ReportRollback(results);
    }
    conditions.SetRunCondition("InstallComplete", succeeded);
    if (IsErrorSheetShowing()) CancelErrorDialog();
    if (conditions.IsConditionTrue("PromptForRestart")) {
        conditions.SetCondition("PromptForRestart", false);
        const STL::String message =
            succeeded ? FormatLocalizedMessage("{Win32_SuccessfulInstall%sRestartMessage}",
                                               Global::InstallerProductData().Expand("{DisplayProductName}"))
                      : Localized("{Win32_GenericRestartMessage}");
        RestartComputer(message.c_str());
    }
    GetInstallerState().Reset();
    if (succeeded && engine.launcherConnected.load()) engine.launcherConnection->SendFinished();
    if (!GetInstallScriptPath().empty() || IsAutostartInstall()) QuitInstaller();
}

}  // namespace Corvalde::Installer
