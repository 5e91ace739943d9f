/*
 * Takes the process from launch to the point where an install script can run. InstallerStartUp
 * works through numbered steps whose order matters: options and the bundle give the paths, the
 * paths give the archive, the archive fills the symbol tables, and the later checks and conditions
 * expand those symbols. A step that cannot go on returns false, in some cases without a message.
 * The state behind gMutex outlives start-up: it holds the single-instance lock, the installer's
 * own download and whether a patch plan was made, which the small functions at the end use later.
 */
#include "App/StartUp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "App/CommandLine.h"
#include "App/EngineThread.h"
#include "App/InstallLocations.h"
#include "App/InstallerDataFiles.h"
#include "App/InstallerPaths.h"
#include "App/MediaAndVolumes.h"
#include "App/Shutdown.h"
#include "App/UiModel.h"
#include "Corvalde/Sys/Event.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Log.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/Process.h"
#include "Engine/Conditions.h"
#include "Engine/DownloaderServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerData.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/MessageFormat.h"
#include "Engine/PatchServices.h"
#include "Engine/QPKArchive.h"
#include "Engine/StatusReport.h"
#include "Engine/StreamingServices.h"
#include "Engine/StringUtilities.h"
#include "Engine/SymbolTableParser.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "SkinHandling/SkinResMng.h"
// After the engine headers: its class shares the namespace's name.
#include "App/AppBridge.h"
#include "App/Installer.h"

namespace Corvalde::Installer::StartUp {
namespace {

constexpr uint16_t kDefaultLauncherPort = 9112;
constexpr std::size_t kLongestPathOption = 1023;
constexpr int32_t kPatchArchivePriority = 1000;
constexpr uint32_t kOpenFromFileFlag = 0x1000;
constexpr uint32_t kProbeTimeout = 60000;
// Plain text for the sheets shown before Localization.xml is loaded in step 12, when the "{...}"
// keys have no texts yet.
const char kLiteralTitle[] = "Corvalde Updater was unable to start up.";
const char kLiteralButton[] = "&OK";
// Tried in this order by OpenPatchArchive, which takes the first that opens and holds patch.cmd or
// Localization.xml.
const char* const kCandidates[] = {"{BootstrapEXE}", "{Bundle}standalone.QPK", "{BootstrapPath}vt2-patch.QPK",
                                   "{BootstrapPath}vt2-final.QPK"};

// Guards the variables below, which start-up sets and the service calls read or change afterwards.
std::mutex gMutex;
bool gInstanceChecked = false;
int gInstanceLock = -1;
bool gScriptGenerated = false;
// Null when there is no download to run, and again after an attempt to start it has failed.
DownloadHandle gInstallerDownload = nullptr;
// Made once and not deleted here, since the download manager is given the pointer.
Thread::Event* gDownloadFinished = nullptr;

bool HasText(uint32_t option) { return GetOption(option)[0] != '\0'; }

STL::String Localized(const char* text) { return FormatLocalizedMessage(text); }

int32_t ShowStartUpResult(const InstallerResult& result)
{
    return ReportResult(result, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
}

// Two statuses: which file, then why.
void ShowReadError(const char* file, const InstallerResult& result)
{
    StatusList statuses;
    statuses.push_back(InstallerStatus{kResultMessage, FormatLocalizedMessage("{ErrorReading%s}", file)});
    statuses.push_back(InstallerStatus{result.code, result.message});
    ShowStatusMessages(statuses, Localized("{UnableToStartUp}").c_str(), Localized("{OK}").c_str(), nullptr, 1);
}

// Fills a table from the file named by externalOption when that option has text, otherwise from
// the archive. An externalOption of 0 means the file has no outside replacement.
InstallerResult LoadSymbolFile(SymbolTable& table, const char* element, bool clear, uint32_t externalOption,
                               Quarry::Archive* archive, const char* name, int32_t optional)
{
    // Cleared here, not by the parser, so also when an optional file is
    // missing: a second start-up of a standalone bundle reads the same files
    // into the same tables again.
    if (clear) table.Clear();
    SymbolTableParser parser(table, element, false);
    // The optional flag is not passed on here; it applies only to the copy in the archive.
    if (externalOption != 0 && HasText(externalOption)) return parser.LoadXMLFromFile(GetOption(externalOption));
    return parser.LoadXMLFromInstallerData(archive, name, optional);
}

// Shows a result above 1 through the start-up sheet; false above 2.
bool ShownAndGoOn(const InstallerResult& result)
{
    if (result.code > kResultMessage) ShowStartUpResult(result);
    return result.code <= kResultWarning;
}

// The main thread's callback takes one plain pointer, so the action travels in a small heap
// object. That object does not depend on this function's frame, and the callback deletes it.
void PostToModel(void (*action)(Ui::UiModel&))
{
    struct Call {
        void (*action)(Ui::UiModel&);
    };
    RunOnMainThread(
        [](void* argument) {
            Call* call = static_cast<Call*>(argument);
            Installer* installer = Installer::Get();
            // The action is dropped when there is no installer or model to receive it, but the
            // call object is still deleted.
            if (installer != nullptr && installer->uiModel() != nullptr) call->action(*installer->uiModel());
            delete call;
        },
        new Call{action}, false);
}

bool ArchiveHas(Quarry::Archive* archive, const STL::String& name)
{
    return archive != nullptr && QFileHasFile(archive, name.c_str(), 0, nullptr) != 0;
}

// Step 7: streaming and the installer's own download beside the installer.
bool StartStreamingAndDownload(const STL::String& installerPath)
{
    // The two files are opened by bare name, so the installer's folder becomes the working
    // directory for the duration. It is put back below on success and on failure, provided the
    // previous one could be read.
    const STL::String folder = ToPosixPath(installerPath);
    char previous[1024];
    const bool remembered = File::GetWorkingDirectory(previous, sizeof previous);
    File::SetWorkingDirectory(folder.c_str());
    bool ok = true;
    // Without Installer.mfil there is nothing to stream and the step succeeds. Installer.tor is
    // looked for only once streaming is up, and its absence is no error either.
    if (File::IsFile((folder + "Installer.mfil").c_str())) {
        ok = InitializeStreaming("Installer.mfil", nullptr, nullptr, folder.c_str(), false);
        if (ok) {
            ::SetTransferStatusFormatter(&FormatTransferStatus);
            if (File::IsFile((folder + "Installer.tor").c_str()) && Downloader_Initialize()) {
                // Held to the end of this block, so that EndInstallerDownload and
                // PauseInstallerDownload cannot see a download that is only half set up.
                std::lock_guard lock(gMutex);
                gInstallerDownload = Downloader_CreateDownload("Installer.tor", folder.c_str());
                Version::VersionNumber version;
                // Gives the version a defined value in case the bundle path cannot be read.
                version.SetInvalid();
                char bundle[1024];
                if (Process::GetBundlePath(bundle, sizeof bundle)) Version::ReadBundleVersion(bundle, version);
                const STL::String build = FormatUIString("%d", version.Part(3));
                Downloader_SetReportInfo(gInstallerDownload, "KVUX", build.c_str(),
                                         Global::InstallerProductDefs().Expand("{LocCode}").c_str());
                Downloader_SetOption(gInstallerDownload, 0, "1");
                Downloader_SetOption(gInstallerDownload, 4, "1");
                Downloader_SetOption(gInstallerDownload, 5, (folder + "Installer.tor").c_str());
                // A second start-up in the same process reuses the event.
                if (gDownloadFinished == nullptr) gDownloadFinished = new Thread::Event();
            }
        }
    }
    if (remembered) File::SetWorkingDirectory(previous);
    if (ok) return true;
    ReportResult(InstallerResult{kResultError, "Unable to initialize streaming. Please check your Internet connection. "
                                               "If this problem persists, please contact Corvalde Technical Support."},
                 kLiteralTitle, kLiteralButton, nullptr, 1);
    return false;
}

// Step 22: a reachable account-upgrade page shows the upgrade offer.
void ProbeAccountUpgrade()
{
    const InstallerLocalization& texts = Global::InstallerLocalization();
    // Without an address in the localization no request is made.
    if (!texts.Contains("AccountUpgradeStatus")) return;
    const STL::String url = Localized("{AccountUpgradeStatus}");
    const int32_t status = ProbeUrlStatus(url.c_str(), kProbeTimeout);
    // Only a success status counts: 204 sets the condition, while 302, 404 or a value that is no
    // HTTP status leaves it as it was.
    if (status >= 200 && status <= 299) GetConditions().SetCondition("ShowAccountUpgrade", true);
}

// A plan is needed when patches were named on the command line or the archive brings its own
// patch.cmd, at its root or in the locale's folder. With a locale option of "deDE", defined as
// patchLocale in step 10, the second place is "deDE\patch.cmd".
bool NeedsPatchPlan(Quarry::Archive* archive)
{
    if (!GetPatchList().empty() || HasText(kOptionExternalPatchCmd)) return true;
    if (ArchiveHas(archive, STL::String("patch.cmd"))) return true;
    const InstallerProductDefs& defs = Global::InstallerProductDefs();
    return defs.Contains("patchLocale") && ArchiveHas(archive, defs.Expand("{patchLocale}\\patch.cmd"));
}

}  // namespace

uint16_t HiddenPort(const char* option)
{
    if (option == nullptr || option[0] == '\0') return kDefaultLauncherPort;
    // Keeps the low 16 bits: "9200" gives 9200, "70000" gives 70000 - 65536 = 4464, and text that
    // does not start with a number gives 0. Only a missing or empty option gets the default port.
    return static_cast<uint16_t>(std::atoi(option) & 0xFFFF);
}

int32_t ReportResult(const InstallerResult& result, const char* title, const char* button1, const char* button2,
                     int32_t defaultAnswer)
{
    StatusList statuses;
    statuses.push_back(InstallerStatus{result.code, result.message});
    return ShowStatusMessages(statuses, title, button1, button2, defaultAnswer);
}

// Expands the three keys used in archive paths without the symbol tables, which are filled from
// the very archive being looked for. With a location of "/A/Up.app", "{Bundle}standalone.QPK"
// becomes "/A/Up.app/Contents/Resources/standalone.QPK". The text must not be null.
STL::String ExpandTomeText(const char* text)
{
    InstallerPaths& paths = InstallerPaths::Global();
    const STL::String location = paths.GetInstallerLocation();
    const struct {
        const char* name;
        STL::String value;
    } values[] = {{"BootstrapEXE", location + "/Contents/MacOSClassic/InstallerLauncher"},
                  {"Bundle", location + "/Contents/Resources/"},
                  {"BootstrapPath", paths.GetInstallerPath()}};
    STL::String out;
    for (const char* at = text; *at != '\0';) {
        // A "{" with no "}" after it is copied as an ordinary character.
        const char* close = *at == '{' ? std::strchr(at, '}') : nullptr;
        if (close == nullptr) {
            out += *at++;
            continue;
        }
        const STL::String name(at + 1, std::size_t(close - at - 1));
        // An unknown key or an empty value becomes "?", which OpenPatchArchive takes as a sign to
        // skip the candidate. The first two values always contain text, so of the known keys only
        // BootstrapPath can end up this way.
        STL::String value("?");
        for (const auto& entry : values)
            if (name == entry.name && !entry.value.empty()) value = entry.value;
        out += value;
        at = close + 1;
    }
    return out;
}

// Looks in one of three places: the opt-out option wins over the patch list, and the fixed
// candidates are used only when neither is given. Success is told by archive.IsOpen() alone. The
// path keeps the last name tried, even when nothing opened.
void OpenPatchArchive(QPKArchive& archive, STL::String& path)
{
    const StringList patches = GetPatchList();
    if (HasText(kOptionOptOut)) {
        path = ToPosixPath(ExpandTomeText("{BootstrapPath}") + GetOption(kOptionOptOut));
        archive.Open(path.c_str(), kPatchArchivePriority, 0);
        // Step 12 cannot do without Localization.xml, so an archive that lacks it is of no use
        // here.
        if (archive.IsOpen() && FindInstallerDataInArchive(archive.GetHandle(), "Localization.xml").empty())
            archive.Close();
        if (archive.IsOpen()) return;
        // The value names the cache's sources, "*" standing for each part,
        // which open as no archive, and the path option names the product's
        // folder: the symbol files come from the installer's own data
        // archive in its bundle.
        char bundle[4096];
        if (!Process::GetBundlePath(bundle, sizeof bundle)) return;
        path = STL::String(bundle) + "/Contents/Resources/standalone.QPK";
        if (IsFailure(archive.OpenFromFile(path.c_str(), kPatchArchivePriority, kOpenFromFileFlag)) ||
            FindInstallerDataInArchive(archive.GetHandle(), "Localization.xml").empty())
            archive.Close();
        return;
    }
    if (!patches.empty()) {
        // Only the first patch is opened here. If that fails there is no fallback to the
        // candidates, so a patch the user named is not silently replaced by another.
        path = ToPosixPath(ExpandTomeText("{BootstrapPath}") + patches.front());
        archive.Open(path.c_str(), kPatchArchivePriority, 0);
        return;
    }
    for (const char* candidate : kCandidates) {
        const STL::String expanded = ExpandTomeText(candidate);
        // A "?" means that a key had no value, so the path would be meaningless.
        if (std::strchr(expanded.c_str(), '?') != nullptr) continue;
        path = ToPosixPath(expanded);
        const InstallerResult opened = archive.OpenFromFile(path.c_str(), kPatchArchivePriority, kOpenFromFileFlag);
        if (IsFailure(opened)) {
            archive.Close();
            continue;
        }
        // Opening is not enough: a candidate must also carry a patch script or the texts, or the
        // search moves on to the next one.
        if (ArchiveHas(archive.GetHandle(), STL::String("patch.cmd")) ||
            !FindInstallerDataInArchive(archive.GetHandle(), "Localization.xml").empty())
            return;
        archive.Close();
    }
}

// Turns the name into a single file name. Letters, digits, ".", "_" and "-" stay, and other bytes
// become "%" with two hex digits: "A/B (1)" gives "A%2FB%20%281%29". A "/" therefore cannot lead
// into another folder, and since "%" itself becomes "%25", two different names cannot share a lock
// file.
STL::String SingleInstanceLockName(const char* name)
{
    static const char kHex[] = "0123456789ABCDEF";
    STL::String out;
    // Read as unsigned bytes, so that those above 127, as in UTF-8 text, give hex digits from 0 to
    // 15 and not a negative index.
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
        const unsigned char c = *at;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// True only when the lock could not be taken, which ends start-up in step 17. It needs the product
// data, because the product's name is part of the lock's name.
bool CheckSingleInstance()
{
    std::lock_guard lock(gMutex);
    // A second start-up in this process must not try again: flock treats a newly opened descriptor
    // as a rival, so the process would be refused by its own lock.
    if (gInstanceChecked) return false;
    gInstanceChecked = true;
    const InstallerProductData& data = Global::InstallerProductData();
    const STL::String name = data.Expand(data.Contains("ApplicationName")
                                             ? "(Corvalde Entertainment) {ApplicationName} Installer"
                                             : "(Corvalde Entertainment) {ProductName} Installer");
    char folder[1024];
    // Without a folder for the lock, or a lock file that opens, the check lets the installer run.
    if (!File::GetTemporaryItemsFolder(folder, sizeof folder)) return false;
    const STL::String path =
        AppendCharIfMissing(ToPosixPath(STL::String(folder)), '/') + SingleInstanceLockName(name.c_str()) + ".lock";
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. O_CLOEXEC keeps the
    // descriptor out of programs the installer launches, which would otherwise hold the lock after
    // the installer has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::Printf(0, "Installer.log", "CheckSingleInstance: cannot open %s\n", path.c_str());
        return false;
    }
    // LOCK_NB makes the call return at once where it would otherwise wait for the other installer
    // to finish.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    // Held until the process ends.
    gInstanceLock = fd;
    return false;
}

bool InstallerStartUp()
{
    InstallerPaths& paths = InstallerPaths::Global();
    InstallerState& state = GetInstallerState();
    InstallerEngine& engine = GetInstallerEngine();
    // 1.
    ClearFileCreationMask();
    // Relative paths resolve from the root from here on; step 7 changes the folder only for its
    // own duration.
    File::SetWorkingDirectory("/");
    QFileSetBasePath("/");
    // 2.
    Global::Symbols().Define("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    Global::Symbols().Define("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");
    // 3.
    Installer::ClassInitialize();
    // 4.
    char buffer[4096];
    if (Process::GetBundleDirectory(buffer, sizeof buffer)) paths.SetBundleFolder(buffer);
    STL::String location(GetOption(kOptionPath));
    // An overlong option is dropped whole, since a shortened path could name something else.
    if (location.size() > kLongestPathOption) {
        Log::Printf(0, "Installer.log", "InstallerStartUp: the path option is too long; using the bundle\n");
        location.clear();
    }
    // An option of path type 0 is treated like a missing one, and the bundle's own path takes its
    // place.
    if (location.empty() || File::GetPathType(location.c_str()) == 0)
        location = Process::GetBundlePath(buffer, sizeof buffer) ? STL::String(buffer) : STL::String();
    paths.SetInstallerLocation(location.c_str());
    paths.SetInstallerPath(ToInstallerPath(GetDirectoryPart(location.c_str())).c_str());
    // 5.
    ScheduleBootstrapSiblings(paths.GetBundleFolder().c_str());
    // 6.
    if (HasText(kOptionTomes)) paths.SetInstallerPath(GetOption(kOptionTomes));
    // The closing "\" is required: ExpandTomeText puts file names straight after this path. It is
    // added whether the path came from the option or from the bundle.
    paths.SetInstallerPath(AppendCharIfMissing(ToInstallerPath(paths.GetInstallerPath()), '\\').c_str());
    // 7.
    if (!StartStreamingAndDownload(paths.GetInstallerPath())) return false;
    // 8.
    const bool tools = HasText(kOptionToolsPatching) && std::atoi(GetOption(kOptionToolsPatching)) != 0;
    // The channel is started only when hidden processing is asked for and no launcher is connected
    // yet. If it cannot be started, start-up ends here without a sheet of its own.
    if (HasText(kOptionHiddenProcessing) && std::atoi(GetOption(kOptionHiddenProcessing)) != 0 &&
        !engine.launcherConnected.load() &&
        !InstallerEngine::StartClientChannel(true, HiddenPort(GetOption(kOptionHiddenPort)), tools))
        return false;
    // 9.
    Global::Symbols().Define(
        "Bundle", (STL::String(File::FindFileNameConst(location.c_str())) + "\\Contents\\Resources\\").c_str());
    // 10.
    QPKArchive archive;
    if (HasText(kOptionLocale)) Global::InstallerProductDefs().Define("patchLocale", GetOption(kOptionLocale));
    // 11.
    STL::String archivePath;
    OpenPatchArchive(archive, archivePath);
    if (!archive.IsOpen()) {
        ReportResult(InstallerResult{kResultError, "There is no patch file to apply."}, kLiteralTitle, kLiteralButton,
                     nullptr, 1);
        return false;
    }
    // Belongs to the archive and is used by the loads up to step 23 and by the patch plan, so the
    // archive must stay open until step 25.
    Quarry::Archive* handle = archive.GetHandle();
    // 12.
    const InstallerResult localization = LoadSymbolFile(Global::InstallerLocalization(), "localization", true,
                                                        kOptionExternalLocalizationXml, handle, "Localization.xml", 0);
    // From here the pattern repeats: a warning is shown and start-up goes on, anything worse is
    // shown and ends it.
    if (localization.code > kResultMessage) {
        ReportResult(InstallerResult{kResultError, "The file \"Localization.xml\" could not be loaded."}, kLiteralTitle,
                     kLiteralButton, nullptr, 1);
        if (localization.code > kResultWarning) return false;
    }
    // 13.
    PostToModel([](Ui::UiModel& model) { model.LocalizeMenus(); });
    // 14.
    const InstallerResult variant = LoadSymbolFile(Global::InstallerProductData(), "product_data", true,
                                                   kOptionExternalProductVariantXml, handle, "ProductVariant.xml", 1);
    if (variant.code > kResultMessage) {
        ShowReadError("ProductVariant.xml", variant);
        if (variant.code > kResultWarning) return false;
    }
    // 15.
    const InstallerResult product = LoadSymbolFile(Global::InstallerProductData(), "product_data", false,
                                                   kOptionExternalProductDataXml, handle, "ProductData.xml", 0);
    // ProductData.xml was loaded without clearing the table, so it joins the symbols of
    // ProductVariant.xml. Swapping the two loads would lose it, because the variant's load clears
    // first.
    InstallerProductData& data = Global::InstallerProductData();
    // Set before the product result is examined, so they are in place when a mere warning lets
    // start-up continue.
    state.installFolder = GetDefaultInstallLocation();
    state.uninstallFolder = GetPatchServices().GetUninstallLocation();
    const STL::String localeCode =
        data.Contains("ProductLocaleCode") ? data.Expand("{ProductLocaleCode}") : STL::String("enUS");
    Skin::SetSkinLocale(localeCode.c_str());
    if (product.code > kResultMessage) {
        ShowReadError("ProductData.xml", product);
        if (product.code > kResultWarning) return false;
    }
    // The temporary data folder must exist before anything uses it.
    const STL::String tempFolder = DataFiles::GetTempDataFolder();
    if (tempFolder.empty()) {
        ShowStartUpResult(InstallerResult{
            kResultError, FormatLocalizedMessage("{CouldntCreateFolder%s} {ContactTechSupport} (InstallerStartUp)",
                                                 "Corvalde Installer Temporary Data")});
        return false;
    }
    // 16.
    if (data.Contains("UIRequiredSpace")) {
        // Base 0 lets the data use decimal, "0x" hexadecimal or octal with a leading 0: "0x100000"
        // reads as 1048576 and "010" as 8.
        const uint64_t required = std::strtoull(data.Expand("{UIRequiredSpace}").c_str(), nullptr, 0);
        const uint64_t free = File::GetFreeSpace(ToPosixPath(tempFolder).c_str());
        // The space is measured where the temporary data goes, not at the install folder. Exactly
        // the required amount still counts as too little.
        if (free <= required) {
            ShowStartUpResult(InstallerResult{
                kResultError, FormatLocalizedMessage("{DiskIsTooFullFor%s}", data.Expand("{DisplayProductName}"))});
            return false;
        }
    }
    // 17.
    if (CheckSingleInstance()) return false;
    // 18.
    Global::Symbols().Define("InternalArchive", archivePath.c_str());
    if (data.Contains("ProductLocaleCode"))
        Global::Symbols().Define("ProductLocaleCode", data.Expand("{ProductLocaleCode}").c_str());
    if (data.Contains("OriginalInstallPathRegistryKey")) {
        const STL::String original =
            ReadInstallPathForKey(data.Expand("{OriginalInstallPathRegistryKey}").c_str(), 4);
        // Left undefined when no path is found. Text that uses the key then keeps its "{", which
        // Services::DeleteFolderTree refuses as a base folder.
        if (!original.empty()) Global::Symbols().Define("OriginalInstallPath", original.c_str());
    }
    // 19.
    if (data.Contains("AutostartInstall")) paths.SetAutostartInstall(true);
    GetConditions().AddBuiltInConditions();
    // 20.
    if (!ShownAndGoOn(LoadSymbolFile(Global::PageLocalization(), "localization", true, 0, handle,
                                     "PageLocalization.xml", 1)))
        return false;
    if (!ShownAndGoOn(LoadSymbolFile(Global::PageLocalization(), "product_data", state.restartMode != 0,
                                     kOptionExternalProductDataXml, handle, "ProductData.xml", 0)))
        return false;
    // 21.
    GetConditions().SetCondition(data.Expand("{ProductLocaleCode}").c_str(), true);
    // 22.
    ProbeAccountUpgrade();
    // 23.
    if (!ShownAndGoOn(LoadSymbolFile(Global::PageVisuals(), "metrics", true, 0, handle, "PageVisuals.xml", 1)))
        return false;
    // 24.
    if (HasText(kOptionOptOut)) return true;
    // 25.
    if (NeedsPatchPlan(handle)) {
        // The plan is read through the handle, so the archive is closed only after it. The other
        // branch closes it as well.
        const InstallerResult planned = GetPatchServices().GeneratePatchFileList(handle);
        archive.Close();
        {
            std::lock_guard lock(gMutex);
            // A plan with a warning still counts. A failed one sets the flag back to false, so a
            // script left by an earlier start-up is not handed out.
            gScriptGenerated = planned.code <= kResultWarning;
        }
        // Tested before the general error handling, so that a cancelled plan ends the chain
        // without an error sheet.
        if (planned.code == kResultCancel) {
            EngineThread::EndChainQuietly();
            return false;
        }
        if (planned.code > kResultMessage) ShowStartUpResult(planned);
        if (planned.code > kResultWarning) return false;
    } else {
        archive.Close();
    }
    // 26.
    if (HasText(kOptionDestination)) {
        // Comes last so that it replaces the default folder from step 15. Both holders of the
        // folder are updated to keep them in agreement. An opt-out run returns in step 24 and does
        // not get here.
        const STL::String folder = AppendCharIfMissing(ToInstallerPath(STL::String(GetOption(kOptionDestination))), '\\');
        paths.SetInstallFolder(folder.c_str());
        state.installFolder = folder;
    }
    return true;
}

// Empty unless the latest plan succeeded and its file is still on disk. The lock is released
// before the data folder is asked for, so no outside call is made while holding it.
STL::String GetInstallScriptPath()
{
    {
        std::lock_guard lock(gMutex);
        if (!gScriptGenerated) return STL::String();
    }
    const STL::String folder = DataFiles::GetTempDataFolder();
    if (folder.empty()) return STL::String();
    const STL::String path = ToPosixPath(folder) + "InstallerFileList.xml";
    return File::IsFile(path.c_str()) ? path : STL::String();
}

// Moves the download forward and does not stop it: the first call starts it, and later calls
// resume it, for instance after PauseInstallerDownload. Without a download it does nothing.
void EndInstallerDownload()
{
    std::lock_guard lock(gMutex);
    if (gInstallerDownload == nullptr) return;
    if (!Downloader_IsNotStarted(gInstallerDownload)) {
        Downloader_Resume(gInstallerDownload);
        return;
    }
    // The callbacks and parameters must be in place before the manager starts. The first of the
    // three to fail skips the rest, and the download is then destroyed and forgotten, so later
    // calls find none.
    if (!Downloader_SetSessionCallbacks(gInstallerDownload) ||
        !Downloader_SetManagerParams(gInstallerDownload, gDownloadFinished) ||
        !Downloader_StartManager(gInstallerDownload)) {
        Downloader_DestroyDownload(gInstallerDownload);
        gInstallerDownload = nullptr;
    }
}

void PauseInstallerDownload()
{
    std::lock_guard lock(gMutex);
    if (gInstallerDownload != nullptr) Downloader_Pause(gInstallerDownload, true);
}

void ResetForTesting()
{
    std::lock_guard lock(gMutex);
    gInstanceChecked = false;
    // Closing the descriptor gives up the lock, so the next CheckSingleInstance can take it
    // afresh. The download and its event are left as they are.
    if (gInstanceLock >= 0) ::close(gInstanceLock);
    gInstanceLock = -1;
    gScriptGenerated = false;
}

}  // namespace Corvalde::Installer::StartUp
