/*
 * Turns the text of a "conflict" attribute into a mode plus an optional message, and turns that
 * pair into a verdict when an operation meets an existing file. Parse fills the value; ReplaceFile
 * reads it together with the file's read-only state and hands the already-installed case to
 * AlreadyInstalled. Nothing here touches the file itself: callers get an InstallerResult and act
 * on it.
 */
#include "Engine/ConflictResolution.h"

#include <string_view>
#include <unordered_map>

#include "Engine/GlobalSymbolTables.h"
#include "Engine/MessageFormat.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

const std::unordered_map<std::string_view, int32_t>& Keywords()
{
    // Keywords match exactly, case included.
    static const std::unordered_map<std::string_view, int32_t> table{
        {"warn", ConflictResolution::kWarn},
        {"already_installed", ConflictResolution::kAlreadyInstalled},
        {"replace", ConflictResolution::kReplace},
        {"overlay_folders", ConflictResolution::kOverlayFolders},
    };
    return table;
}

}  // namespace

InstallerResult ConflictResolution::Parse(ConflictResolution& out, const char* text)
{
    const char* whole = text != nullptr ? text : "";
    const STL::String keyword = GetToken(whole, '/', 0);
    // "warn/Old files found" gives the keyword "warn" and the argument "Old files found". The
    // argument is stored before the lookup, so it survives an unknown keyword.
    out.argument = GetToken(whole, '/', 1);
    const auto found = Keywords().find(std::string_view(keyword.data(), keyword.size()));
    if (found == Keywords().end()) {
        out.mode = kWarn;
        return InstallerResult{
            kResultError,
            FormatLocalizedMessage(
                "Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)", whole)};
    }
    out.mode = found->second;
    return InstallerResult{};
}

InstallerResult ConflictResolution::AlreadyInstalled(const ConflictResolution& resolution)
{
    if (!resolution.argument.empty()) return InstallerResult{kResultError, resolution.argument};
    // The product name becomes part of the message key: a name of "Sample" asks for
    // "{SampleAlreadyInstalled}".
    const STL::String product = Global::InstallerProductData().Expand("{DisplayProductName}");
    return InstallerResult{kResultError, FormatLocalizedMessage("{%sAlreadyInstalled}", product)};
}

InstallerResult ConflictResolution::ReplaceFile(const ConflictResolution& resolution, const char* path, bool readOnly)
{
    const STL::String shown = ToPosixPath(STL::String(path != nullptr ? path : ""));
    if (resolution.mode == kAlreadyInstalled) return AlreadyInstalled(resolution);
    if (resolution.mode == kOverlayFolders)
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("Folder-overlay isn't a valid file conflict resolution strategy. "
                                                      "{ContactTechSupport} (ConflictResolution::ReplaceFile)")};
    // This test stands before the replace test, so a read-only file is an error even in mode
    // "replace", and the argument doesn't change that message.
    if (readOnly) return InstallerResult{kResultError, FormatLocalizedMessage("{File%sIsReadOnly}", shown)};
    if (resolution.mode == kReplace) return InstallerResult{};
    if (!resolution.argument.empty()) return InstallerResult{kResultWarning, resolution.argument};
    return InstallerResult{kResultWarning, FormatLocalizedMessage("{File%sWillBeOverwritten}", shown)};
}

const ConflictResolution& ConflictResolution::Replace()
{
    static const ConflictResolution value{kReplace, STL::String()};
    return value;
}

}  // namespace Corvalde::Installer
