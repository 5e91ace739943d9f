/*
 * Turns the key and value lines of a patch command file into settings for the patch about to be
 * installed. The text comes from the patch archive or from a file named by an option, and is read
 * one line at a time: a table maps the key to a number, and Apply acts on it. Results go to the
 * caller's PatchSettings, the shared PatchPlanState and, for a standalone bundle, the installer
 * state. Condition lines compare installed versions and can end the parse. Adjustments that need
 * the whole file, and the check of the target's major version, run after the last line.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "App/InstallLocations.h"
#include "Corvalde/Sys/Buffer.h"
#include "Corvalde/Sys/String.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerOptions.h"
#include "Engine/InstallerState.h"
#include "Engine/LineReader.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKFile.h"
#include "Patch/PatchPlanState.h"
#include "Patch/PatchSettings.h"
#include "Patch/ProductLayout.h"
#include "Patch/VersionChecks.h"
#include "Quarry/QFileRead.h"
#include "Version/VersionNumber.h"

namespace Corvalde::Installer {

namespace {

// The numbers index kKeyNames from 1, so a new key goes at the same place in both lists.
// SetLauncher, for example, is 8 here and the eighth name below.
enum Key : int32_t {
    kPatchIndex = 1,
    kFileVersionLessThan,
    kFileVersionEqualTo,
    kFileVersionNotEqualTo,
    kProductVersionLessThan,
    kProductVersionEqualTo,
    kProductVersionNotEqualTo,
    kSetLauncher,
    kLanguage,
    kTest,
    kComponentPatch,
    kUniversal,
    kTargetVersion,
    kPatchVersion,
    kClosedBetaHack,
    kIgnoreBackupQpk,
    kFixFonts,
    kComponent,
    kComponentVersionLessThan,
    kComponentVersionEqualTo,
    kComponentVersionNotEqualTo,
    kToolsPatch,
    kRepairlist,
    kProductCode,
    kDestBaseBuildNumber,
    kAshPatchIndex,
    kSourceBaseBuildNumber,
    kSourceVersion,
    kStandaloneBundle,
    kPatchType,
};

// In key-number order, from 1.
constexpr const char* kKeyNames[] = {
    "PatchIndex", "FileVersionLessThan", "FileVersionEqualTo", "FileVersionNotEqualTo", "ProductVersionLessThan",
    "ProductVersionEqualTo", "ProductVersionNotEqualTo", "SetLauncher", "Language", "Test", "ComponentPatch",
    "Universal", "TargetVersion", "PatchVersion", "ClosedBetaHack", "IgnoreBackupQpk", "FixFonts", "Component",
    "ComponentVersionLessThan", "ComponentVersionEqualTo", "ComponentVersionNotEqualTo", "ToolsPatch", "Repairlist",
    "ProductCode", "DestBaseBuildNumber", "AshPatchIndex", "SourceBaseBuildNumber", "SourceVersion",
    "StandaloneBundle", "PatchType",
};
// Compares the count with the last enumerator, so kPatchType must stay last. It does not see the
// order: two swapped names would still compile, and each would run the other's case.
static_assert(std::size(kKeyNames) == kPatchType);

using KeyTable = std::unordered_map<STL::String, int32_t, STL::StringHash>;

const KeyTable& GetKeyTable()
{
    // Built on the first call and shared by later ones. Ids are handed out by position, starting
    // at kPatchIndex.
    static const KeyTable table = [] {
        KeyTable keys;
        int32_t id = kPatchIndex;
        for (const char* name : kKeyNames) keys.emplace(name, id++);
        return keys;
    }();
    return table;
}

// The scan format in ReadLauncher repeats this number as a literal, so the two must change
// together.
constexpr std::size_t kLauncherLength = 255;

// The quoted path up to its closing quote (all of it when unclosed), else
// the first word; at most 255 characters either way, as the format reads.
STL::String ReadLauncher(const STL::String& value)
{
    STL::String text;
    // Quotes let a path contain spaces: "My Game.exe" in quotes is read whole, while the same text
    // without them gives just My.
    if (!value.empty() && value[0] == '"') {
        for (std::size_t i = 1; i < value.size() && value[i] != '"' && value[i] != '\0' && text.size() < kLauncherLength;
             ++i)
            text.push_back(value[i]);
    } else {
        // One byte more than the format's limit, for the terminator. An empty or blank value
        // matches nothing and leaves text empty.
        char word[kLauncherLength + 1] = {};
        if (std::sscanf(value.c_str(), "%255s", word) == 1) text = word;
    }
    return STL::String(WithoutInstallPathPrefix(text.c_str()));
}

bool IsComponentOfOnlineService(const STL::String& component)
{
    return component == "nxlk-bin" || component == "nxlk-base";
}

// State of one parse. The settings and the plan state are references, so whatever earlier lines
// stored stays stored when a later line ends the parse.
struct Parse {
    const char* installFolder;
    PatchSettings& settings;
    PatchPlanState& state;
    InstallerResult kept;

    void Fold(InstallerResult result) { FoldResult(kept, std::move(result)); }

    // False when the line ends the parse with result in kept.
    bool Apply(int32_t key, const STL::String& value);
};

// The condition keys: each pairs a reader (none for a component's build)
// with the check its name ends in.
struct Condition {
    int32_t key;
    VersionReader reader;
    VersionCheck check;
};
constexpr Condition kConditions[] = {
    {kFileVersionLessThan, ReadFileVersionOf, CheckVersionLessThan},
    {kFileVersionEqualTo, ReadFileVersionOf, CheckVersionEqualTo},
    {kFileVersionNotEqualTo, ReadFileVersionOf, CheckVersionNotEqualTo},
    {kProductVersionLessThan, ReadProductVersionOf, CheckVersionLessThan},
    {kProductVersionEqualTo, ReadProductVersionOf, CheckVersionEqualTo},
    {kProductVersionNotEqualTo, ReadProductVersionOf, CheckVersionNotEqualTo},
    {kComponentVersionLessThan, nullptr, CheckVersionLessThan},
    {kComponentVersionEqualTo, nullptr, CheckVersionEqualTo},
    {kComponentVersionNotEqualTo, nullptr, CheckVersionNotEqualTo},
};

bool Parse::Apply(int32_t key, const STL::String& value)
{
    const char* text = value.c_str();
    // FileVersionLessThan, for example, runs ReadFileVersionOf with CheckVersionLessThan. A key
    // found here returns from the loop and never reaches the switch.
    for (const Condition& condition : kConditions) {
        if (condition.key != key) continue;
        Fold(condition.reader != nullptr ? CompareVersion(installFolder, text, condition.reader, condition.check)
                                         : PatchList::CompareComponentVersion(installFolder, text, condition.check));
        return !IsFailure(kept);
    }
    switch (key) {
    case kPatchIndex:
    case kAshPatchIndex: {
        const int32_t number = ReadDecimalNumber(text);
        // The file counts from 2 and the settings from 1, so 2 is stored as 1. A number out of
        // range is stored as read, and its error replaces the kept result instead of being folded
        // into it.
        if (number < 2 || number > GetHighestPatchIndex()) {
            settings.patchIndex = number;
            kept = InstallerResult{kResultError,
                                   FormatLocalizedMessage("Invalid PatchIndex \"%d\". {ContactTechSupport}", number)};
            return false;
        }
        settings.patchIndex = number - 1;
        break;
    }
    case kSetLauncher: {
        // The launcher is joined to the product folder when the script runs:
        // a name from the archive must stay inside it.
        const STL::String launcher = ReadLauncher(value);
        // A refused name leaves the launcher setting as it was.
        if (Quarry::IsContainedName(launcher.c_str())) {
            settings.launcher = launcher;
            Fold(MakeSuccessResult());
        } else {
            Fold(InstallerResult{
                kResultWarning,
                FormatUIString("Launcher path \"%s\" leaves the product folder and is ignored. (ParsePatchCmd)",
                               launcher)});
        }
        break;
    }
    case kLanguage: {
        char code[5];
        InstallerResult result = SetLanguage(text, code);
        settings.language = code;
        Fold(std::move(result));
        break;
    }
    // Empties the name that MakeInitialPatchSettings filled in; the value is ignored.
    case kTest: settings.shortcutName.clear(); break;
    case kComponentPatch:
        settings.component = value;
        // Marks a tools patch, which is exempt from the major version check at the end of the
        // parse. The plain Component key sets the name alone.
        if (value == "tools") state.toolsPatch = true;
        break;
    case kUniversal:
        settings.patchIndex = 0;
        settings.universal = true;
        break;
    case kTargetVersion: state.targetVersion = value; break;
    case kPatchVersion: settings.patchVersion = value; break;
    case kClosedBetaHack:
    case kToolsPatch: state.toolsPatch = true; break;
    case kIgnoreBackupQpk: state.ignoreBackupArchives = true; break;
    case kFixFonts: state.fixFonts = true; break;
    case kComponent: settings.component = value; break;
    case kRepairlist: state.repairList.assign(value.data(), value.size()); break;
    case kProductCode: Fold(MakeSuccessResult()); break;
    case kDestBaseBuildNumber:
        // Tests the component known so far, so a Component or ComponentPatch line has an effect
        // here only when it comes before the build number.
        if (!IsComponentOfOnlineService(settings.component)) settings.destBaseBuildNumber = value;
        break;
    case kSourceBaseBuildNumber:
        if (!IsComponentOfOnlineService(settings.component)) settings.sourceBaseBuildNumber = value;
        break;
    case kSourceVersion: state.sourceVersion = value; break;
    case kStandaloneBundle: GetInstallerState().restartMode = 1; break;
    // The match is exact; other text gives 0.
    case kPatchType: settings.patchType = value == "RetailToPTR" ? 1 : value == "PTRToPTR" ? 2 : 0; break;
    default: break;
    }
    return !IsFailure(kept);
}

InstallerResult ReadCommandFile(Quarry::Archive* archive, const char* name, Util::Buffer<0, uint8_t>& text)
{
    // When the option is set, its file replaces the archive's, and both archive and name are
    // ignored.
    const char* external = GetOption(kOptionExternalPatchCmd);
    if (external[0] != '\0') return InstallerFile::ReadWholeFile(external, text);
    return QPKFile::ReadWholeFile(name != nullptr ? name : "", archive, text);
}

}  // namespace

PatchSettings MakeInitialPatchSettings()
{
    PatchSettings settings;
    settings.shortcutName = Global::InstallerProductData().Expand("{StartMenuShortcutName}");
    return settings;
}

namespace PatchList {

InstallerResult ParsePatchCmd(const char* installFolder, Quarry::Archive* archive, PatchSettings& settings,
                              const char* commandFileName)
{
    // Cleared before the read, so a command file that cannot be read does not leave the flag of an
    // earlier parse behind.
    GetPatchPlanState().toolsPatch = false;
    Util::Buffer<0, uint8_t> text;
    InstallerResult read = ReadCommandFile(archive, commandFileName, text);
    if (IsFailure(read)) return read;
    // A read result short of failure travels on as the starting result of the parse.
    return ParsePatchCmdText(installFolder, text.data, text.size, settings, std::move(read));
}

InstallerResult ParsePatchCmdText(const char* installFolder, const uint8_t* data, uint32_t size,
                                  PatchSettings& settings, InstallerResult kept)
{
    PatchPlanState& state = GetPatchPlanState();
    // Needed here too for callers that pass text directly: the keys can set this flag but not
    // clear it.
    state.toolsPatch = false;
    Parse parse{installFolder != nullptr ? installFolder : "", settings, state, std::move(kept)};

    const KeyTable& keys = GetKeyTable();
    LineReader reader;
    reader.Attach(data, size);
    while (!reader.AtEnd()) {
        const STL::String key = reader.ReadToken();
        // The rest of the line is consumed before the lookup, so skipping an unknown key leaves
        // the reader at the next line.
        const STL::String value = reader.ReadLine();
        const auto found = keys.find(key);
        if (found == keys.end()) continue;
        // Leaves at once, without the adjustments and the version check below.
        if (!parse.Apply(found->second, value)) return parse.kept;
    }

    // Done after the loop so that it wins over a SourceVersion line anywhere in the file.
    if (settings.universal) state.sourceVersion = "Universal";
    // Raises a stored 0 or 1 to 2, so a file saying PatchIndex 2, stored as 1, ends as 2; a stored
    // 3 stays.
    if (GetOption(kOptionForceIncremental)[0] != '\0' && settings.patchIndex <= 1) settings.patchIndex = 2;
    // Any non-zero bundle word is a standalone bundle (1 from this file, 2
    // once the planner chose a component).
    if (!state.toolsPatch && GetInstallerState().restartMode == 0) {
        const int32_t major = Version::VersionNumber::Parse(std::string_view(state.targetVersion)).parts[0];
        // Majors 1 to 3 must equal the expected one: with 3 expected, 2 is refused. A major of 0
        // or above 3 passes unchecked.
        if (major <= 3 && major != 0 && major != GetExpectedProductMajorVersion())
            return MakeExpectedVersionError(GetExpectedProductMajorVersion());
    }
    return parse.kept;
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
