// The start of a run on the engine thread: run conditions, the script
// load with validation and the disk-space phase, the conflict check with
// the conflict manager's preparation, the notes page and the HTML log
// templates, then the install thread.
//
// Every way out before the install thread starts reports once, where the
// failure was found, and ends with the completion step, which rolls back
// whatever the conflict manager prepared.
#include <cstring>

#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StatusReport.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {
namespace {

STL::String Localized(const char* key) { return FormatLocalizedMessage(key); }

// The sound of a failed start; it has no effect on this platform.
void PlayFailureSound() { PlaySound("Audio\\InstallFailed.wav", 0, 40); }

int32_t AskAboutWarnings(const ResultList& results)
{
    return ShowStatusMessages(results, Localized("{ConflictWarning}").c_str(), Localized("{Install}").c_str(),
                              Localized("{Cancel}").c_str(), 1);
}

void ReportCouldntInitialize(const ResultList& results)
{
    PlayFailureSound();
    ShowStatusMessages(results, Localized("{InstallerCouldntInitialize}").c_str(), Localized("{OK}").c_str(),
                       nullptr, 1);
    InstallCompleteOnMainThread();
}

// Fields up to the first empty one become run conditions.
void SetRunConditions(const char* conditions)
{
    if (conditions == nullptr) return;
    Conditions& registry = GetConditions();
    for (uint32_t index = 0;; ++index) {
        const STL::String name = GetToken(conditions, ',', index);
        if (name.empty()) return;
        registry.SetRunCondition(name.c_str(), true);
    }
}

// Writes the internal archive's "patch.html" into the temporary data
// folder. False to end the start (a stop); page is set only when the file
// was written whole.
bool WriteNotesFromInternalArchive(STL::String& page)
{
    QPKArchive archive;
    const InstallerResult opened = OpenInternalArchive(archive, 3, 0);
    if (opened.code == kResultCancel) {
        archive.Close();
        return false;
    }
    if (IsFailure(opened)) {
        archive.Close();
        return true;
    }
    Util::Buffer<0, uint8_t> bytes;
    const InstallerResult read = QPKFile::ReadWholeFile("patch.html", archive.GetHandle(), bytes);
    if (read.code == kResultCancel) {
        archive.Close();
        return false;
    }
    if (!IsFailure(read)) {
        const STL::String folder = GetTempDataFolder();
        if (!folder.empty()) {
            const STL::String path = folder + "patch.html";
            // A page of an earlier run goes first: the file is made new,
            // never written through whatever stands at the name.
            File::Delete(path.c_str());
            InstallerFile file;
            if (!IsFailure(file.CreateNew(path.c_str())) &&
                !IsFailure(file.Overwrite(bytes.size, bytes.data)) && !IsFailure(file.Close()))
                page = path;
        }
    }
    archive.Close();
    return true;
}

// False when a stop ended the start.
bool PrepareNotesPage(STL::String& page)
{
    const InstallerResult extracted = ExtractInstallerDataFile("InstallCD\\Notes\\", 1, 3, 0);
    if (extracted.code == kResultCancel) return false;
    if (!IsFailure(extracted)) {
        InstallerResult status;
        page = ResolveInstallerDataPath("Notes.html", status, false);
        if (!File::IsFile(page.c_str())) page.clear();
    }
    if (!page.empty()) return true;
    return WriteNotesFromInternalArchive(page);
}

}  // namespace

ScriptLoadResult InstallerEngine::LoadAndValidateScript()
{
    InstallerEngine& engine = GetInstallerEngine();
    OperationList& list = engine.operations;
    if (!list.IsEmpty()) list.Clear();

    ScriptLoadResult load;
    const STL::String path = ResolveInstallerDataPath("InstallerFileList.xml", load.result, true);
    if (load.result.code != kResultCancel) {
        if (File::IsFile(path.c_str())) {
            load.result = LoadFileListFromFile(path.c_str(), list);
        } else {
            QPKArchive archive;
            const InstallerResult opened = OpenInternalArchive(archive, 2, 0);
            if (IsFailure(opened)) {
                load.result = opened;
            } else {
                load.result =
                    LoadFileListFromArchive(archive.GetHandle(), GetInstallerFileListPath().c_str(), list);
            }
            archive.Close();
        }
        GetInstallerState().uninstallEntries.clear();
    }

    if (IsFailure(load.result)) {
        // Whatever the parser made before it failed goes with the report.
        list.Clear();
        PlayFailureSound();
        ShowStatusMessage(load.result, Localized("{InstallerCouldntInitialize}").c_str(),
                          Localized("{OK}").c_str(), nullptr, 1);
        InstallCompleteOnMainThread();
        return load;
    }

    ResultList results;
    if (!list.Validate(results) || !list.CalculateDiskSpaceAndInstallDurations(results)) {
        ReportCouldntInitialize(results);
        return load;
    }

    if (load.result.code > kResultMessage) results.push_back(load.result);
    if (!results.empty() && AskAboutWarnings(results) == 2) {
        PlayFailureSound();
        InstallCompleteOnMainThread();
        return load;
    }
    load.mayGoOn = true;
    return load;
}

void InstallerEngine::StartInstall(const char* conditions)
{
    InstallerEngine& engine = GetInstallerEngine();
    if (engine.busy.load()) return;
    SetRunConditions(conditions);
    if (!LoadAndValidateScript().mayGoOn) return;

    // Only the collected results decide: a stop during the check is not
    // collected, and the install thread's first phase then reports it.
    ResultList results;
    engine.operations.ConflictCheck(results);
    if (!HasFailure(results)) GetConflictManager().CreateAllObjects(results);

    ResultList failures;
    for (const InstallerResult& result : results)
        if (IsFailure(result)) failures.push_back(result);
    if (!failures.empty()) {
        PlayFailureSound();
        ShowStatusMessages(failures, Localized("{InstallFailed}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
        InstallCompleteOnMainThread();
        return;
    }
    if (!results.empty() && AskAboutWarnings(results) != 1) {
        InstallCompleteOnMainThread();
        return;
    }

    if (GetOption(kOptionNoPatchNotes)[0] == '\0' && !PrepareNotesPage(engine.notesPage)) {
        InstallCompleteOnMainThread();
        return;
    }

    HtmlInstallLog& log = GetHtmlInstallLog();
    const STL::String logPath = GetInstallLogPath(log);
    if (!logPath.empty()) LoadInstallLogTemplates(log, logPath.c_str());

    // Busy from here, so that no second start slips in before the thread
    // has run its first step.
    engine.busy.store(true);
    if (!StartDetachedThread(&InstallThreadMain, nullptr)) {
        engine.busy.store(false);
        InstallCompleteOnMainThread();
    }
}

}  // namespace Corvalde::Installer
