/*
 * Plans one patch run: finds the installed product, opens and authenticates the candidate
 * archives, reads their command files into one PatchSettings and passes the archives to
 * WriteFileList. An archive whose command leaves restartMode nonzero is treated as a bundle, and
 * ChooseComponents then supplies views of its component folders instead. Versions, folders and
 * modes travel through the global PatchPlanState and InstallerState, which parsing and the later
 * steps share, so the order of the steps matters. Failures are folded into one kept result and end
 * the run.
 */
#include "Patch/GeneratePatchFileList.h"

#include <charconv>
#include <memory>
#include <vector>

#include "App/CommandLine.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ApplicationServices.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/HtmlInstallLog.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Patch/InstalledProduct.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Patch/PlanText.h"
#include "Patch/ProductLayout.h"
#include "Patch/ScriptSections.h"
#include "Patch/WriteFileList.h"
#include "Quarry/Authenticate.h"
#include "Quarry/QFile.h"
#include "Quarry/QFileRead.h"
#include "Version/BlueprintRegistry.h"
#include "Version/ProductTables.h"

namespace Corvalde::Installer::PatchList {

namespace {

constexpr int32_t kCandidatePriority = 1000;
// Opens an installer executable's appended archive.
constexpr uint32_t kOpenExecutableArchive = 0x20;

using KeyBytes = std::vector<uint8_t>;

// Reads two hex digits per byte, so "0A1F" gives the bytes 0x0A and 0x1F. Odd lengths fail, and
// empty text succeeds with no bytes, so a caller that needs data must test for that. After a
// failure, out may hold the bytes read so far.
bool DecodeHex(const STL::String& text, KeyBytes& out)
{
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        unsigned int value = 0;
        const auto [stop, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
        // from_chars accepts a valid start, so the end position is checked as well: "1G" would
        // otherwise pass as 1.
        if (error != std::errc() || stop != text.data() + at + 2) return false;
        out.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

}  // namespace

// The key text is "modulus/exponent/text"; one that does not decode fails.
bool AuthenticatePatchArchive(Quarry::Archive* archive)
{
    const STL::String key = GetPublicKeyText();
    const STL::String fields[] = {GetToken(key.c_str(), '/', 0), GetToken(key.c_str(), '/', 1),
                                  GetToken(key.c_str(), '/', 2)};
    KeyBytes modulus;
    KeyBytes exponent;
    // Empty parts are refused here because DecodeHex accepts them. The third field is not hex and
    // is passed on as text.
    if (!DecodeHex(fields[0], modulus) || !DecodeHex(fields[1], exponent) || modulus.empty() || exponent.empty())
        return false;
    uint32_t status = 0;
    return QFileAuthenticateArchiveEx(archive, &status, modulus.data(), static_cast<uint32_t>(modulus.size()),
                                      exponent.data(), static_cast<uint32_t>(exponent.size()), fields[2].c_str());
}

namespace {

// The patchlist options, or the installer's internal archive relative to
// the installer when there are none.
StringList CandidateNames(const STL::String& installerPath)
{
    StringList names = GetPatchList();
    if (!names.empty()) return names;
    // The caller puts installerPath in front of names that do not start with "/", so the same
    // prefix is cut off here or it would appear twice. With "C:\Setup\" as the installer path,
    // "C:\Setup\Data\a.bin" becomes "Data\a.bin".
    STL::String internal = ToInstallerPath(Global::Symbols().Expand("{InternalArchive}"));
    if (!installerPath.empty() && internal.size() >= installerPath.size() &&
        String::EqualNoCaseN(internal.c_str(), installerPath.c_str(), installerPath.size()))
        internal.erase(0, installerPath.size());
    names.push_back(internal);
    return names;
}

bool IsExecutableName(const STL::String& path)
{
    // Case does not matter, so "Setup.EXE" counts too. The answer decides whether the archive is
    // opened with kOpenExecutableArchive.
    return String::EqualNoCase(File::FindExtensionConst(path.c_str()), "exe");
}

bool IsDesktopPlatform(const std::string& platform) { return platform == "Win" || platform == "Mac"; }

// Versions noted when the "VN" desktop component is parsed. Components parsed after it share the
// same state, so the caller puts these values back once all archives are done.
struct GameVersions {
    STL::String source;
    STL::String target;
    STL::String patch;
};

// One bundle archive: the component folders that apply, as views in the
// patch list. Returns false when the run must stop (kept says why).
bool ChooseComponents(const STL::String& installFolder, Quarry::Archive* bundle, PatchSettings& settings,
                      PatchArchiveOwner& patchList, GameVersions& game, InstallerResult& kept)
{
    PatchPlanState& state = GetPatchPlanState();
    InstallerState& installer = GetInstallerState();
    STL::String installedLocale;
    // This check returns before the blueprint registry is fetched, so there is nothing to delete
    // on this path.
    if (!ReadProductLocale(settings.language.c_str(), installedLocale)) {
        kept = {kResultError, FormatLocalizedMessage("{InstallationIsLocale%sButPatchIsForLocale%s}",
                                                     GetPrettyName(installedLocale.c_str()),
                                                     GetPrettyName(settings.language.c_str()))};
        return false;
    }

    Version::BlueprintRegistry& registry = Version::GetBlueprintRegistry(Version::kProductB);
    // A copy, because scan below holds pointers to its elements. It has to stay alive and
    // unchanged until the second loop has finished.
    const std::vector<Version::ComponentBlueprint> blueprints = registry.blueprints;
    const std::string productCode = registry.GetProductCode();
    // The tools first: their patch is applied alone.
    std::vector<const Version::ComponentBlueprint*> scan;
    for (const Version::ComponentBlueprint& blueprint : blueprints) {
        std::unique_ptr<Version::Component> found;
        if (!blueprint.FindComponent(found) || !found) continue;
        // Inserting at the front puts tools ahead of everything else and reverses their own order:
        // tools T1 and T2 with another component A give T2, T1, A.
        if (found->product.ToString() == "Tool") scan.insert(scan.begin(), &blueprint);
        else scan.push_back(&blueprint);
    }

    bool go = true;
    for (const Version::ComponentBlueprint* blueprint : scan) {
        std::unique_ptr<Version::Component> component;
        // The first loop let its component go, so it is looked up again here, and one that can no
        // longer be found is skipped.
        if (!blueprint->FindComponent(component) || !component) continue;
        const STL::String folder = FindComponentPatchFolder(installFolder, *component, bundle);
        // A component that the bundle has no folder or no patch.cmd for is passed over without an
        // error.
        if (folder.empty()) continue;
        const STL::String command = folder + "\\patch.cmd";
        if (QFileHasFile(bundle, command.c_str(), 0, nullptr) == 0) continue;

        // Set before the component's own command is parsed, so whatever that command sets takes
        // effect. The folder is remembered because the caller uses it to tell an error from a
        // cancel.
        installer.SetLaunchOnShutdownCommand(nullptr);
        installer.restartMode = 2;
        state.lastComponentFolder = folder;
        Quarry::Archive* view = nullptr;
        if (!QFileOpenArchiveView(bundle, folder.c_str(), kCandidatePriority, &view) || view == nullptr) {
            kept = {kResultError,
                    FormatLocalizedMessage(
                        "{Error%dOpening%s} {ContactTechSupport} (GeneratePatchFileList/QFileOpenArchiveView)",
                        static_cast<int32_t>(QFileGetLastError()), folder)};
            // Leaves the loop instead of returning, so the registry is still deleted below.
            go = false;
            break;
        }
        // Handed to the owner before parsing, so the view is closed even when its command file
        // fails.
        patchList.Add(view);
        // Inside the view the name is relative to the component folder, so the folder used for the
        // test above is not repeated.
        FoldResult(kept, ParsePatchCmd(installFolder.c_str(), view, settings, "patch.cmd"));
        if (IsFailure(kept)) {
            go = false;
            break;
        }
        const std::string code = component->product.ToString();
        const std::string platform = component->name.ToString();
        if (code == "VN" && IsDesktopPlatform(platform))
            game = {state.sourceVersion, state.targetVersion, settings.patchVersion};
        // The first component parsed supplies the text shown. The product's own desktop component
        // or a tool replaces it, while others leave it as it is.
        if (installer.currentPatchText.empty() || (code == productCode && IsDesktopPlatform(platform)) ||
            code == "Tool")
            installer.currentPatchText = state.targetVersion;
        // Tools stand first in scan, so stopping here leaves all the other components out of this
        // pass.
        if (code == "Tool") break;
    }
    Version::DeleteBlueprintRegistry();
    return go;
}

}  // namespace

InstallerResult GeneratePatchFileList()
{
    InstallerResult kept;
    PatchPlanState& state = GetPatchPlanState();
    InstallerState& installer = GetInstallerState();
    // The product archive list is read again by the next pass, whatever
    // this one ends with.
    struct ForgetArchiveList {
        PatchPlanState& state;
        // Done in a destructor so that each of the returns below clears the list, including the
        // early ones after a failure.
        ~ForgetArchiveList()
        {
            state.archiveList.clear();
            state.archiveListKnown = false;
            state.archiveListFromComponents = false;
        }
    } forget{state};

    if (Global::InstallerProductData().Contains("SubNameRegistryKey")) {
        const STL::String subKey = Global::InstallerProductData().Expand("{SubNameRegistryKey}");
        if (!subKey.empty()) Version::SetProductBSubKey(std::string(subKey.c_str()));
    }
    STL::String installFolder;
    STL::String uninstallLocation;
    FoldResult(kept, FindInstalledProduct(installFolder, uninstallLocation));
    if (IsFailure(kept)) return kept;
    Version::SetProductBInstallPath(std::string(ToPosixPath(installFolder).c_str()));
    installer.installFolder = installFolder;
    installer.uninstallFolder = uninstallLocation;
    const int32_t campaigns = CountInstalledCampaigns(installFolder.c_str());

    STL::String installerPath = GetInstallerPath();
    // CandidateNames and the path joining below both rely on the trailing separator. An empty path
    // stays empty, so relative names remain relative.
    if (!installerPath.empty() && installerPath.back() != '\\' && installerPath.back() != '/')
        installerPath.push_back('\\');
    const StringList candidates = CandidateNames(installerPath);
    PatchSettings settings = MakeInitialPatchSettings();

    // Declared first so that they close last: views before their bundles.
    PatchArchiveOwner opened;
    const bool weakSignatures = GetOption(kOptionWeakSignatureCheck)[0] != '\0';
    bool allVerified = true;
    InstallerResult signatureWarning;
    for (const STL::String& candidate : candidates) {
        const STL::String path = candidate.c_str()[0] == '/' ? candidate : installerPath + candidate;
        const STL::String posix = ToPosixPath(path);
        Quarry::Archive* archive = nullptr;
        const uint32_t flags = IsExecutableName(path) ? kOpenExecutableArchive : 0;
        // A candidate that does not open is skipped. Only when none opens does the run fail,
        // further down.
        if (!QFileOpenArchive(posix.c_str(), kCandidatePriority, flags, &archive) || archive == nullptr) continue;
        if (!AuthenticatePatchArchive(archive)) {
            const InstallerResult corrupt{weakSignatures ? kResultWarning : kResultError,
                                          FormatLocalizedMessage("{File%sIsCorrupt} {TryDownloadingAgain}", posix)};
            if (!weakSignatures) {
                // The archive is not in opened yet, so it is closed by hand; those added earlier
                // are closed by their owner.
                QFileCloseArchive(archive);
                FoldResult(kept, corrupt);
                return kept;
            }
            GetHtmlInstallLog().AppendLine(FormatUIString(
                "Archive %s failed its signature check and is used because weaksignaturecheck is set.",
                posix.c_str()));
            FoldResult(kept, corrupt);
            // Kept apart from kept, which the writer's result replaces at the end. If several
            // archives fail their check, the last one's message remains.
            signatureWarning = corrupt;
            allVerified = false;
        }
        opened.Add(archive);
    }
    if (opened.empty()) {
        // Names the first candidate even when several were tried, and an empty string when there
        // were none.
        FoldResult(kept, {kResultError, FormatLocalizedMessage("{CouldntOpenFile%s} {ContactTechSupport}",
                                                               candidates.empty() ? STL::String() : candidates[0])});
        return kept;
    }
    // One archive that failed its check makes this false for the whole run. It is set before any
    // command file is parsed, and FontBlankingAllowed reads it.
    state.patchArchivesVerified = allVerified;

    PatchArchiveOwner patchList;
    GameVersions game;
    bool bundle = false;
    for (Quarry::Archive* archive : opened.list()) {
        STL::String command = "patch.cmd";
        if (Global::InstallerProductDefs().Contains("patchLocale")) {
            // A command file in the locale's folder is preferred if the archive has one: with
            // patchLocale "deDE" that is "deDE\patch.cmd". Otherwise the one at the root is used.
            const STL::String local = Global::InstallerProductDefs().Expand("{patchLocale}\\patch.cmd");
            if (QFileHasFile(archive, local.c_str(), 0, nullptr) != 0) command = local;
        }
        // The same settings object goes through every archive, so a later command file works on
        // what earlier ones left in it.
        FoldResult(kept, ParsePatchCmd(installFolder.c_str(), archive, settings, command.c_str()));
        if (IsFailure(kept)) return kept;
        if (installer.restartMode == 0) continue;
        bundle = true;
        // Views from an earlier bundle are closed first, so only those of the last bundle reach
        // the writer.
        patchList.CloseAll();
        if (!ChooseComponents(installFolder, archive, settings, patchList, game, kept)) return kept;
    }
    // Restored only when all three are known, so source, target and patch version come from the
    // same component.
    if (!game.source.empty() && !game.target.empty() && !game.patch.empty()) {
        state.sourceVersion = game.source;
        state.targetVersion = game.target;
        settings.patchVersion = game.patch;
    }
    if (installer.restartMode == 1) {
        // No component folder was ever chosen: an error. If one was, the run ends as a cancel.
        // Both carry the same message.
        const int32_t code = state.lastComponentFolder.empty() ? kResultError : kResultCancel;
        return {code, FormatLocalizedMessage("{NoPatch}")};
    }

    // A plain patch hands its opened archives to the writer; a bundle its
    // views, the bundles closing when opened ends.
    PatchArchiveOwner& handed = bundle ? patchList : opened;
    // The writer's result replaces the kept one, except that a signature
    // let through by weaksignaturecheck still shows.
    const InstallerResult written = WriteFileList(campaigns, installFolder, settings, installFolder, handed);
    if (allVerified) return written;
    FoldResult(signatureWarning, written);
    return signatureWarning;
}

}  // namespace Corvalde::Installer::PatchList
