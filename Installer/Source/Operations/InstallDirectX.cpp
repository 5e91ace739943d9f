/*
 * Looks for a runtime folder or disc and hands the required version to the platform step, all
 * during validation. When the runtime is missing and the user chooses to go on, Validate succeeds
 * but keeps a message in storedResult, which Execute returns later; otherwise storedResult stays
 * as it was. A streamed installation leaves right after the version test, before any search or
 * question.
 */
#include "Operations/InstallDirectX.h"

#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/MainThreadBridge.h"
#include "Engine/PlatformHooks.h"
#include "Engine/StatusReport.h"
#include "Engine/StreamingServices.h"

namespace Corvalde::Installer {
namespace {

// The range covers codes 9 to 13, which with the space is the set isspace accepts in the C locale,
// here without depending on the current locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The terminating zero gives -1 like any other non-digit, which is what stops the digit loop in
// ReadHex at the end of the text.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One number at text; false when no digit is there. text moves past it.
bool ReadHex(const char*& text, uint32_t& out)
{
    // Works on a copy, so a failed read leaves both the caller's position and the output
    // untouched.
    const char* at = text;
    while (IsSpace(*at)) ++at;
    // The prefix is skipped only if a digit follows it. "0x1F" goes on at "1F"; in "0x," the 0
    // itself is the number and reading stops at the x.
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X') && HexDigit(at[2]) >= 0) at += 2;
    if (HexDigit(*at) < 0) return false;
    uint64_t value = 0;
    for (int digit = HexDigit(*at); digit >= 0; digit = HexDigit(*++at)) {
        value = value * 16 + static_cast<uint64_t>(digit);
        // Clamped in each round, so the next multiplication gives at most 0xFFFFFFFFF and cannot
        // overflow 64 bits. "100000000" is read as 0xFFFFFFFF.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    out = static_cast<uint32_t>(value);
    text = at;
    return true;
}

const char kRuntimeFolder[] = "DirectX";

}  // namespace

void ReadHexPair(const char* text, uint32_t& first, uint32_t& second)
{
    // The comma must follow the first number directly: "4 ,9" sets only first, while "4, 9" sets
    // both, since ReadHex skips space in front of a number.
    if (text == nullptr || !ReadHex(text, first) || *text != ',') return;
    ++text;
    ReadHex(text, second);
}

const AttributeEntry<AttributeHandler<InstallDirectX>> InstallDirectX::kAttributes[] = {
    {"minimum_version", &InstallDirectX::SetMinimumVersion},
    {"version_string", &InstallDirectX::SetVersionString},
    {"using_cd_title", &InstallDirectX::SetUsingCdTitle},
    {"cd_file", &InstallDirectX::SetCdFile},
    {"cd_name", &InstallDirectX::SetCdName},
    {nullptr, nullptr},
};

InstallerResult InstallDirectX::SetMinimumVersion(const char* value)
{
    // Malformed text is no error at this point. The pair keeps its former values, and a first
    // number that is still 0 is refused by Validate.
    ReadHexPair(Global::Symbols().Expand(value).c_str(), minimumVersion[0], minimumVersion[1]);
    return {};
}

InstallerResult InstallDirectX::SetVersionString(const char* value)
{
    versionString = Global::Symbols().Expand(value);
    return {};
}

InstallerResult InstallDirectX::SetUsingCdTitle(const char* value)
{
    usingCdTitle = Global::Symbols().Expand(value);
    return {};
}

InstallerResult InstallDirectX::SetCdFile(const char* value)
{
    cdFile = Global::Symbols().Expand(value);
    return {};
}

InstallerResult InstallDirectX::SetCdName(const char* value)
{
    cdName = Global::Symbols().Expand(value);
    return {};
}

bool InstallDirectX::FindRuntime()
{
    const STL::String folder = GetInstallerPath() + kRuntimeFolder + "\\";
    if (File::IsDirectory(folder.c_str())) return true;
    // With no file or no name given, no disc is searched for and the user is not asked.
    if (cdFile.empty() || cdName.empty()) return false;
    // A disc that is already present is accepted before the user is prompted for one.
    if (!FindVolumeByName(usingCdTitle.c_str(), cdFile.c_str()).empty()) return true;
    return !RequestDisc(usingCdTitle.c_str(), cdFile.c_str(), cdName.c_str()).empty();
}

InstallerResult InstallDirectX::Validate()
{
    // Only the first number decides, so "0,9" is refused just like a missing attribute.
    if (minimumVersion[0] == 0)
        return {kResultError, FormatLocalizedMessage("No minimum version specified. {ContactTechSupport} "
                                                     "(InstallDirectX::Validate)")};
    // Streamed installations carry no runtime.
    if (IsStreamingInitialized()) return {};
    if (!FindRuntime()) {
        StatusList statuses;
        statuses.push_back(InstallerStatus{kResultWarning, FormatLocalizedMessage("{Folder%sNotFound}", kRuntimeFolder)});
        const STL::String heading = FormatLocalizedMessage("{ConflictWarning}");
        const STL::String install = FormatLocalizedMessage("{Install}");
        const STL::String cancel = FormatLocalizedMessage("{Cancel}");
        // Any answer other than 1 ends in a cancel result without a text.
        if (ShowStatusMessages(statuses, heading.c_str(), install.c_str(), cancel.c_str(), 1) != 1)
            return {kResultCancel, STL::String()};
        storedResult = InstallerResult{
            kResultMessage, FormatLocalizedMessage("{ErrorInstallingDirectX} {Folder%sNotFound}", kRuntimeFolder)};
        return {};
    }
    bool restart = false;
    InstallerResult result = PlatformInstallDirectX(minimumVersion[0], minimumVersion[1], versionString.c_str(), restart);
    // Looked at before the result is returned, so the restart conditions are set even if the step
    // reports a failure.
    if (restart) {
        GetConditions().SetCondition("PromptForRestart", true);
        GetConditions().SetCondition("RestartRequired", true);
    }
    return result;
}

InstallerResult InstallDirectX::Execute() { return storedResult; }

}  // namespace Corvalde::Installer
