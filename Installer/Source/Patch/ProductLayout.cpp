/*
 * Answers the planner's questions about the product's layout by building archive paths from patch
 * type, locale and build text, and by probing the disk for what is installed. The path builders
 * work from their arguments alone, though patch archive paths are returned from a shared string
 * pool. The campaign and language probes store their answers in the planner's state, so the first
 * call's install path decides what later callers get. ReadProductLocale keeps nothing and opens
 * the base data archive each time one is located.
 */
#include "Patch/ProductLayout.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "App/InstallLocations.h"
#include "Corvalde/Sys/File.h"
#include "Corvalde/Sys/Format.h"
#include "Corvalde/Sys/Path.h"
#include "Corvalde/Sys/String.h"
#include "Engine/ApplicationServices.h"
#include "Engine/MessageFormat.h"
#include "Engine/QPKArchive.h"
#include "Engine/QPKFile.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchFileRecord.h"
#include "Version/ProductTables.h"

namespace Corvalde::Installer {

namespace {

constexpr std::size_t kPatternLimit = 512;

// Each row pairs a plain name with its numbered form, and "*" and "$" are filled in by
// ExpandArchiveNamePattern. Callers get only a pointer to the first row, so the row count must
// stay equal to GetPatchArchiveKindCount.
constexpr PatchArchiveKind kNormalKinds[] = {
    {"Versions\\Base$\\Patch.VT2Archive", "Versions\\Base$\\Patch-%d.VT2Archive", 1, 1, false, false, false},
    {"Versions\\Base$\\Patch-*.VT2Archive", "Versions\\Base$\\Patch-*-%d.VT2Archive", 1, 1, true, false, false},
    {"Nexlink\\Nexlink-patch.QPK", "", 1, 1, false, false, true},
};
// The rows stand in the same order as in kNormalKinds, so an index means the same kind in either
// layout.
constexpr PatchArchiveKind kTestKinds[] = {
    {"Test\\Versions\\Base$\\Patch.VT2Archive", "Test\\Versions\\Base$\\Patch-%d.VT2Archive", 1, 1, false, false,
     false},
    {"Test\\Versions\\Base$\\Patch-*.VT2Archive", "Test\\Versions\\Base$\\Patch-*-%d.VT2Archive", 1, 1, true, false,
     false},
    {"Test\\Nexlink\\Nexlink-patch.QPK", "", 1, 1, false, false, true},
};

// Data, not a promise: enCN and enTW have no blueprints, and jaJP (which the
// blueprints list) is not looked for here; the planner never meets a jaJP
// installation.
constexpr const char* kLanguages[kLocaleTableSlots] = {"base", "nxlk", "enUS", "enGB", "deDE", "esES",
                                                         "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR",
                                                         "ruRU", "zhCN", "enCN", "zhTW", "enTW"};

constexpr const char* kCampaignAssets[] = {"Campaigns\\Marrow.VT2Campaign\\Base.VT2Assets",
                                           "Campaigns\\Thistle.VT2Campaign\\Base.VT2Assets",
                                           "Campaigns\\Fathom.VT2Campaign\\Base.VT2Assets"};

// Case is ignored and null is accepted, so "NXLK" also selects the online service.
bool IsOnlineService(const char* code) { return code != nullptr && String::EqualNoCase(code, "nxlk"); }

// The layout's tables use backslashes, so the path is converted before the file system sees it.
bool IsRegularFile(const STL::String& path) { return File::IsFile(ToPosixPath(path).c_str()); }

// The result is "" when JoinPath fails, so a caller never sees a half-built path.
STL::String Joined(const char* folder, const char* name)
{
    char path[1024];
    return File::JoinPath(path, sizeof path, folder, name) != nullptr ? STL::String(path) : STL::String();
}

}  // namespace

// An empty path stays empty because a lone "\" would turn every path appended to it into one from
// the root. Otherwise the closing "\" lets callers append a relative path directly.
STL::String InstallFolderForm(const char* path)
{
    const STL::String text(path != nullptr ? path : "");
    return text.empty() ? text : AppendCharIfMissing(ToInstallerPath(text), '\\');
}

int32_t GetExpectedProductMajorVersion() { return GetExpectedMajorVersion(); }

const char* GetListFileName(int32_t index)
{
    // The table needs one name for each index below GetListFileCount, which is the bound tested
    // before the lookup.
    static constexpr const char* kNames[] = {"", "expansion1only.lst", "expansion2only.lst", "expansion3only.lst"};
    return index >= 0 && index < GetListFileCount() ? kNames[index] : nullptr;
}

const PatchArchiveKind* GetPatchArchiveKinds(int32_t patchType) { return patchType == 2 ? kTestKinds : kNormalKinds; }

const LocaleTable& GetLanguageTable()
{
    // Built once, on the first call; the returned reference stays valid for the rest of the run.
    static const LocaleTable table = [] {
        LocaleTable codes{};
        for (std::size_t i = 0; i < kLocaleTableSlots; ++i) codes[i] = MakeLocaleCode(kLanguages[i]);
        return codes;
    }();
    return table;
}

// With locale "deDE" and number text "123", "Versions\Base$\Patch-*-%d.VT2Archive" becomes
// "Versions\Base123\Patch-deDE-%d.VT2Archive". The "%d" is copied as it stands, so the archive
// number has to be filled in afterwards.
STL::String ExpandArchiveNamePattern(const char* pattern, const char* locale, const char* numberText)
{
    STL::String result;
    if (pattern == nullptr || std::strlen(pattern) > kPatternLimit) return result;
    const LocaleCode code = MakeLocaleCode(locale);
    for (const char* at = pattern; *at != '\0'; ++at) {
        if (*at == '*') result.append(code.data());
        else if (*at == '$') result.append(numberText != nullptr ? numberText : "");
        else result.push_back(*at);
    }
    return result;
}

// Index 0 has no number in its name and index n carries n + 1. For patch type 0, build "123",
// locale "deDE" and index 1, the path is "Versions\Base123\patch-deDE-2.VT2Archive".
const STL::String& GetPatchArchivePath(bool base, int32_t index, const char* locale, const char* build,
                                       int32_t patchType)
{
    const char* buildText = build != nullptr ? build : "";
    // Only patch type 0 selects the normal folders here; every other value selects the test ones.
    const STL::String folder = FormatUIString("%s\\Base%s", patchType == 0 ? "Versions" : "Test\\Versions", buildText);
    STL::String path;
    // Tested before the build text because the online service's path holds no build. With base
    // set, the locale is ignored and "nxlk" gets no special path.
    if (!base && IsOnlineService(locale)) {
        path = FormatUIString("%s\\Nexlink-patch.QPK", patchType == 0 ? "Nexlink" : "Test\\Nexlink");
    } else if (buildText[0] != '\0') {
        const char* code = locale != nullptr ? locale : "";
        if (base)
            path = index == 0 ? FormatUIString("%s\\patch.VT2Archive", folder)
                              : FormatUIString("%s\\patch-%d.VT2Archive", folder, index + 1);
        else
            path = index == 0 ? FormatUIString("%s\\patch-%s.VT2Archive", folder, code)
                              : FormatUIString("%s\\patch-%s-%d.VT2Archive", folder, code, index + 1);
    }
    return PatchList::InternString(path);
}

STL::String GetBackupArchivePath(const char* code, const char*, int32_t patchType)
{
    if (IsOnlineService(code)) return STL::String();
    return Joined(patchType == 2 ? "Test/Mods/Core.VT2Mod/" : "Mods/Core.VT2Mod/", "Backup.QPK");
}

// Differs from GetBackupArchivePath only for patch type 1, which reads from the test folder here
// and from the normal one there.
STL::String GetBackupArchivePathForRange(const char* code, const char*, int32_t patchType)
{
    if (IsOnlineService(code)) return STL::String();
    return Joined(patchType == 1 || patchType == 2 ? "Test/Mods/Core.VT2Mod/" : "Mods/Core.VT2Mod/", "Backup.QPK");
}

STL::String GetComponentArchivePath(const char* code)
{
    return IsOnlineService(code) ? Joined("Nexlink/", "Nexlink.QPK") : Joined("Mods/Core.VT2Mod/", "Base.QPK");
}

STL::String GetPartialArchiveName(int32_t number) { return FormatUIString("vt2-partial-%d.QPK", number); }

// Unlike the test for "nxlk", this one is case-sensitive: "Base" is not the base component.
bool IsBaseComponent(const char* name) { return name != nullptr && std::strcmp(name, "base") == 0; }

int32_t CountInstalledCampaigns(const char* installPath)
{
    PatchPlanState& state = GetPatchPlanState();
    // Once the flag is set, installPath is no longer looked at; another folder is counted only
    // after the state has been reset.
    if (!state.campaignCountKnown) {
        const STL::String folder = InstallFolderForm(installPath);
        int32_t count = 0;
        for (const char* assets : kCampaignAssets)
            if (IsRegularFile(folder + assets)) ++count;
        state.campaignCount = count;
        state.campaignCountKnown = true;
    }
    return state.campaignCount;
}

// A failed search is stored like a successful one, so later calls return the same error without
// touching the disk again.
InstallerResult CheckInstalledLanguages(const char* installPath, LocaleTable& installed)
{
    PatchPlanState& state = GetPatchPlanState();
    if (!state.languagesKnown) {
        const STL::String folder = InstallFolderForm(installPath);
        // Found codes are packed from the front and the remaining slots stay zeroed. Count cannot
        // pass the end, since the loop runs over a table of the same size.
        LocaleTable found{};
        std::size_t count = 0;
        for (const LocaleCode& code : GetLanguageTable()) {
            // Built by concatenation: the probe names its folder once.
            const STL::String probe = IsOnlineService(code.data())
                                          ? folder + "Nexlink\\Nexlink.QPK"
                                          : folder + "Mods\\Core.VT2Mod\\" + code.data() + ".VT2Data";
            if (IsRegularFile(probe)) found[count++] = code;
        }
        state.languages = found;
        state.languagesResult =
            count == 0 ? InstallerResult{kResultError, FormatLocalizedMessage("{NoLanguagesInstalled} "
                                                                              "{ContactTechSupport} (SetLanguage)")}
                       : MakeSuccessResult();
        state.languagesKnown = true;
    }
    installed = state.languages;
    return state.languagesResult;
}

// The bytes FF FE 64 00 65 00 44 00 45 00 give (10 - 2) / 2 = 4 units and the text "deDE". Without
// the mark, "enUS" followed by a line break gives "enUS", because reading stops after four
// characters.
STL::String DecodeProductLocale(const uint8_t* data, std::size_t size)
{
    constexpr std::size_t kCharacters = 4;
    // The size is tested first, so a file of zero or one byte is never read past its end and takes
    // the 8-bit path.
    if (size >= 2 && (data[0] | data[1] << 8) == 0xFEFF) {
        uint16_t units[kCharacters] = {};
        // The division drops an odd last byte, so the loop never reads half a unit.
        const std::size_t count = std::min(kCharacters, (size - 2) / 2);
        for (std::size_t i = 0; i < count; ++i)
            units[i] = static_cast<uint16_t>(data[2 + 2 * i] | data[3 + 2 * i] << 8);
        char text[10] = {};
        std::size_t written = 0;
        String::ConvertUTF16ToUTF8(text, sizeof text, units, static_cast<std::ptrdiff_t>(count), &written);
        text[std::min(written, sizeof text - 1)] = '\0';
        return STL::String(text, strnlen(text, kCharacters));
    }
    // Ends at the first zero byte, at the end of the data or after four bytes, whichever comes
    // first; empty data gives "".
    std::size_t length = 0;
    while (length < kCharacters && length < size && data[length] != 0) ++length;
    return STL::String(reinterpret_cast<const char*>(data), length);
}

// Any failure to find, open or read the file leaves installedLocale empty. The result is then
// false unless patchLocale is itself null or "".
bool ReadProductLocale(const char* patchLocale, STL::String& installedLocale)
{
    installedLocale.clear();
    std::string archivePath;
    // The installer's folder stands in for the working directory as the
    // last place to look, so that nothing changes the process's directory.
    if (Version::LocateBaseModData(archivePath, ToPosixPath(GetInstallerPath()).c_str())) {
        QPKArchive archive;
        // Codes up to kResultMessage count as success, so an informational result does not stop
        // the read.
        if (archive.Open(archivePath.c_str(), 0, 0).code <= kResultMessage) {
            Util::Buffer<0, uint8_t> text;
            if (QPKFile::ReadWholeFile("ProductLocale.txt", archive.GetHandle(), text).code <= kResultMessage)
                installedLocale = DecodeProductLocale(text.data, text.size);
            archive.Close();
        }
    }
    // Replaced before the comparison, so an "enSG" installation matches an "enUS" patch and the
    // caller also receives "enUS".
    if (installedLocale == "enSG") installedLocale = "enUS";
    return installedLocale == (patchLocale != nullptr ? patchLocale : "");
}

InstallerResult MakeExpectedVersionError(int32_t major)
{
    // The build of each major version of this product is 0.
    return InstallerResult{kResultError,
                           FormatLocalizedMessage("{%sExpectedVersion%d.%d.%d.%d}", "Vantor II", major, 0, 0, 0)};
}

}  // namespace Corvalde::Installer
