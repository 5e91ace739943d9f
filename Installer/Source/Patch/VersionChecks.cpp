/*
 * Turns the text conditions of a patch into pass or fail results by reading what is installed and
 * handing two version numbers to a check function. CompareVersion parses a file name, an expected
 * version and a mask, gets the installed version through the reader it is given, masks it and
 * calls the check. CompareComponentVersion reaches the same checks with a build number in the
 * major part. The checks keep no state; CompareVersion writes the planner's sourceVersion, and the
 * component path copies the blueprint registry under its lock and deletes it afterwards.
 * SetLanguage stands apart and fills the caller's code buffer.
 */
#include "Patch/VersionChecks.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"
#include "Patch/PatchPlanState.h"
#include "Version/BlueprintRegistry.h"
#include "Version/InfoPlist.h"

namespace Corvalde::Installer {

namespace {

// strtoul in base 0, as the file format writes parts (decimal, 0x, octal);
// a value beyond 32 bits is refused rather than cut.
bool ScanPart(const char* text, int32_t& out)
{
    // strtoul sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // refuse a good part.
    errno = 0;
    const unsigned long value = std::strtoul(text, nullptr, 0);
    if (errno == ERANGE || value > 0xFFFFFFFFul) return false;
    // The bits are kept and the sign may change: 0xFFFFFFFF becomes -1, which as a mask part keeps
    // all 32 bits. Text without digits gives 0.
    out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

InstallerResult Failure(STL::String message) { return InstallerResult{kResultError, std::move(message)}; }

}  // namespace

const char* WithoutInstallPathPrefix(const char* text)
{
    static constexpr char kPrefix[] = "$(InstallPath)\\";
    // sizeof counts the closing zero, hence the - 1: 15 characters are compared and skipped. The
    // match is case-sensitive, and the result points into text, so it lives no longer than text
    // does.
    return std::strncmp(text, kPrefix, sizeof kPrefix - 1) == 0 ? text + sizeof kPrefix - 1 : text;
}

int32_t ReadDecimalNumber(const char* text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    // strtoll has already held a value beyond 64 bits at its own limit, so the sign is still right
    // here: 4294967297 gives 2147483647, not 1.
    return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

bool ReadFileVersionOf(const char* path, Version::VersionNumber& out) { return Version::ReadFileVersion(path, &out); }

bool ReadProductVersionOf(const char* path, Version::VersionNumber& out)
{
    return Version::ReadProductVersion(path, out);
}

InstallerResult CheckVersionLessThan(const char* name, const Version::VersionNumber& installed,
                                     const Version::VersionNumber& expected)
{
    if (installed < expected) return MakeSuccessResult();
    const int32_t* e = expected.parts;
    const int32_t* i = installed.parts;
    return Failure(FormatLocalizedMessage("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name, e[0],
                                          e[1], e[2], e[3], i[0], i[1], i[2], i[3]));
}

InstallerResult CheckVersionEqualTo(const char* name, const Version::VersionNumber& installed,
                                    const Version::VersionNumber& expected)
{
    if (installed == expected) return MakeSuccessResult();
    const int32_t* e = expected.parts;
    const int32_t* i = installed.parts;
    // Equality was ruled out above, so what is not older must be newer.
    const char* format = installed < expected
                             ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                             : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}";
    return Failure(FormatLocalizedMessage(format, name, e[0], e[1], e[2], e[3], i[0], i[1], i[2], i[3]));
}

InstallerResult CheckVersionNotEqualTo(const char* name, const Version::VersionNumber& installed,
                                       const Version::VersionNumber& expected)
{
    if (!(installed == expected)) return MakeSuccessResult();
    const int32_t* i = installed.parts;
    // Both versions are equal here, so the message needs just one of them.
    return Failure(FormatLocalizedMessage("{%sNotExpectingVersion%d.%d.%d.%d}", name, i[0], i[1], i[2], i[3]));
}

InstallerResult CompareVersion(const char* installFolder, const char* line, VersionReader reader,
                               VersionCheck check)
{
    // The field widths are part of the file format.
    char file[256] = {};
    // Each entry is one byte longer than its field width, for the closing zero. Entries 0 to 3
    // take the expected version, 4 to 7 the mask.
    char parts[8][32] = {};
    const bool quoted = line[0] == '"';
    // The quoted form starts behind the first quote and reads up to the next one, so its file name
    // may hold spaces; the plain form ends the name at the first white space.
    const int items =
        quoted ? std::sscanf(line + 1, "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", file,
                             parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7])
               : std::sscanf(line, "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", file, parts[0],
                             parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
    Version::VersionNumber expected(0, 0, 0, 0);
    Version::VersionNumber mask(0, 0, 0, 0);
    // One file name and eight parts make 9. A missing part, or an empty line, for which sscanf
    // returns EOF, leads to the failure below.
    bool scanned = items == 9;
    for (int32_t n = 0; scanned && n < 4; ++n)
        scanned = ScanPart(parts[n], expected.parts[n]) && ScanPart(parts[n + 4], mask.parts[n]);
    if (!scanned)
        return Failure(FormatLocalizedMessage("Unrecognized version parameters: \"%s\". {ContactTechSupport}", line));

    const char* name = WithoutInstallPathPrefix(file);
    const STL::String path = AppendCharIfMissing(STL::String(installFolder), '\\') + name;
    Version::VersionNumber installed;
    if (!reader(ToPosixPath(path).c_str(), installed))
        return Failure(FormatLocalizedMessage("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                              ToPosixPath(path)));
    for (int32_t n = 0; n < 4; ++n) installed.parts[n] &= mask.parts[n];
    const int32_t* i = installed.parts;
    // Stored before the check runs, so it is set even when the check fails.
    GetPatchPlanState().sourceVersion = FormatUIString("%d.%d.%d.%d", i[0], i[1], i[2], i[3]);
    return check(name, installed, expected);
}

InstallerResult SetLanguage(const char* value, char (&code)[5])
{
    std::memset(code, 0, sizeof code);
    // With its closing zero, %4s writes at most five bytes, which just fits code. "enUS" passes,
    // "enUSx" passes as "enUS", and "en" fails but stays in code.
    if (std::sscanf(value, "%4s", code) == 1 && std::strlen(code) == 4) return MakeSuccessResult();
    return Failure(
        FormatLocalizedMessage("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", value));
}

namespace PatchList {

InstallerResult CompareComponentVersion(const char* installFolder, const char* line, VersionCheck check)
{
    StringList words;
    SplitString(STL::String(line), ' ', words);
    STL::String product;
    STL::String name;
    int32_t expectedBuild = 0;
    if (!words.empty()) {
        STL::String first = words[0];
        RemoveCharacter(first, '"');
        StringList pieces;
        SplitString(first, '.', pieces);
        // Pieces after the second are ignored. With fewer than two, product and name stay empty
        // and the search below runs with empty codes.
        if (pieces.size() >= 2) {
            product = pieces[0];
            name = pieces[1] == "{Platform}" ? STL::String("Mac") : pieces[1];
        }
        if (words.size() >= 2) {
            const STL::String& second = words[1];
            const std::size_t dot = second.rfind('.');
            // The build follows the last dot: 1.2.345 gives 345. A word without a dot is read from
            // its start.
            expectedBuild = ReadDecimalNumber(second.c_str() + (dot == STL::String::npos ? 0 : dot + 1));
        }
    }

    // Stays 0 when no blueprint matches; the check then runs with build 0 as the installed one.
    int32_t installedBuild = 0;
    const Version::ComponentCode productCode(std::string_view(product.data(), product.size()));
    const Version::ComponentCode nameCode(std::string_view(name.data(), name.size()));
    std::vector<Version::ComponentBlueprint> blueprints;
    {
        Version::BlueprintRegistry& registry = Version::GetBlueprintRegistry(Version::kProductB);
        // The copy lets the search run without the lock. The lock must end with this block,
        // because the mutex belongs to the registry that is deleted further down.
        std::lock_guard lock(registry.mutex);
        blueprints = registry.blueprints;
    }
    for (const Version::ComponentBlueprint& blueprint : blueprints) {
        if (blueprint.product != productCode || blueprint.name != nameCode) continue;
        std::unique_ptr<Version::Component> component;
        if (!blueprint.FindComponent(component)) {
            // This return leaves before the common cleanup, so it deletes the registry itself. The
            // loop walks the local copy, not the registry.
            Version::DeleteBlueprintRegistry();
            return Failure(FormatLocalizedMessage("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                                  ToPosixPath(STL::String(installFolder))));
        }
        installedBuild = ReadDecimalNumber(component->version.c_str());
        break;
    }
    // The next component check builds the registry anew.
    Version::DeleteBlueprintRegistry();
    return check(installFolder, Version::VersionNumber(installedBuild, 0, 0, 0),
                 Version::VersionNumber(expectedBuild, 0, 0, 0));
}

}  // namespace PatchList

}  // namespace Corvalde::Installer
