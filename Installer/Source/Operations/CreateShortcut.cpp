/*
 * Registers a shortcut file with the conflict manager during the conflict check and has the
 * platform make it in postflight, when the file it points to can be on disk. Both phases derive
 * the source and shortcut paths afresh from the shared installer state through the same helpers,
 * so the path asked about in postflight matches the registered one as long as that state has not
 * changed in between. The skip test for desktop shortcuts also runs in both. The conflict check
 * can return an error, postflight at most a warning.
 */
#include "Operations/CreateShortcut.h"

#include <cstring>

#include "Corvalde/Sys/File.h"
#include "Engine/ApplicationServices.h"
#include "Engine/ConflictManager.h"
#include "Engine/GlobalSymbolTables.h"
#include "Engine/InstallerState.h"
#include "Engine/PlatformHooks.h"
#include "Engine/StringUtilities.h"

namespace Corvalde::Installer {

namespace {

constexpr uint64_t kShortcutBytes = 2048;
constexpr float kShortcutWeight = 32768.0f;

struct OriginName {
    const char* name;
    int32_t origin;
};
constexpr OriginName kOriginNames[] = {
    {"source", CreateShortcut::kSource},
    {"user", CreateShortcut::kUser},
    {"uninstall", CreateShortcut::kUninstall},
};

uint32_t CurrentPass() { return static_cast<uint32_t>(GetInstallerState().passNumber); }

// The last component of a path whose trailing separators are dropped.
STL::String LastComponent(const STL::String& path)
{
    STL::String stripped = path;
    StripTrailingSeparators(stripped);
    const std::size_t at = stripped.find_last_of("\\/");
    return at == STL::String::npos ? stripped : stripped.substr(at + 1);
}

}  // namespace

const AttributeEntry<AttributeHandler<CreateShortcut>> CreateShortcut::kAttributes[] = {
    {"origin", &CreateShortcut::SetOrigin},
    {"path", &CreateShortcut::SetPath},
    {"shortcut_name", &CreateShortcut::SetShortcutName},
    {"tooltip", &CreateShortcut::SetTooltip},
    {"is_desktop_shortcut", &CreateShortcut::SetIsDesktopShortcut},
    {"optional", &CreateShortcut::SetOptional},
    {"conflict", &CreateShortcut::SetConflict},
    {"uninstall", &CreateShortcut::SetUninstall},
    {nullptr, nullptr},
};

// Unlike the other setters, this one compares the raw text, without symbol expansion.
InstallerResult CreateShortcut::SetOrigin(const char* value)
{
    // strcmp must not receive a null pointer. The empty text matches no entry, so a null origin
    // ends in the error below.
    if (value == nullptr) value = "";
    for (const OriginName& entry : kOriginNames) {
        if (std::strcmp(entry.name, value) == 0) {
            origin = entry.origin;
            return {};
        }
    }
    return InstallerResult{kResultError, FormatLocalizedMessage("Unrecognized shortcut origin \"%s\". "
                                                                "{ContactTechSupport} (CreateShortcut::SetOrigin)",
                                                                value)};
}

InstallerResult CreateShortcut::SetPath(const char* value)
{
    path = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateShortcut::SetShortcutName(const char* value)
{
    shortcutName = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateShortcut::SetTooltip(const char* value)
{
    tooltip = Global::Symbols().Expand(value);
    return {};
}

InstallerResult CreateShortcut::SetIsDesktopShortcut(const char* value)
{
    isDesktopShortcut = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult CreateShortcut::SetOptional(const char* value)
{
    optional = ReadFlag(Global::Symbols().Expand(value).c_str());
    return {};
}

InstallerResult CreateShortcut::SetConflict(const char* value)
{
    return ConflictResolution::Parse(conflict, Global::Symbols().Expand(value).c_str());
}

InstallerResult CreateShortcut::SetUninstall(const char* value)
{
    return uninstall.SetUninstallType(Global::Symbols().Expand(value).c_str());
}

// Each message identifies the shortcut by the other field: a missing source path is reported with
// the shortcut's name, a missing name with the source path. With both empty, the source path is
// reported first.
InstallerResult CreateShortcut::Validate()
{
    if (path.empty())
        return InstallerResult{kResultError,
                               FormatLocalizedMessage("Shortcut source path for \"%s\" not specified. "
                                                      "{ContactTechSupport} (CreateShortcut::Validate)",
                                                      ToPosixPath(shortcutName))};
    if (shortcutName.empty())
        return InstallerResult{kResultError, FormatLocalizedMessage("Shortcut path for \"%s\" not specified. "
                                                                    "{ContactTechSupport} (CreateShortcut::Validate)",
                                                                    ToPosixPath(path))};
    return uninstall.ValidateForFile();
}

InstallerResult CreateShortcut::CalculateDiskSpaceAndInstallDuration()
{
    byteCount = kShortcutBytes;
    weight = kShortcutWeight;
    return {};
}

STL::String CreateShortcut::SourcePath() const
{
    const InstallerState& state = GetInstallerState();
    // The install and uninstall folders come as start-up stored them; the
    // source path already ends in a separator.
    switch (origin) {
    case kUser:
        return STL::String(FolderWithSeparator(state.installFolder.c_str()).c_str()) + path;
    case kUninstall:
        return STL::String(FolderWithSeparator(state.uninstallFolder.c_str()).c_str()) + path;
    // kSource lands here, as does any value without a case of its own.
    default:
        return state.sourcePath + path;
    }
}

STL::String CreateShortcut::ShortcutPath() const
{
    // The name is mapped before the join, so the mapping does not touch the target path.
    return GetInstallerState().targetPath + MapShortcutFolder(shortcutName.c_str());
}

bool CreateShortcut::IsSkipped() const
{
    // Only bit 0 of the switch counts: 2 skips a desktop shortcut, 3 lets it through. Other
    // shortcuts ignore the switch.
    return isDesktopShortcut && (GetInstallerState().shortcutSwitch & 1) == 0;
}

InstallerResult CreateShortcut::ConflictCheck()
{
    if (IsSkipped()) return {};
    ConflictManager& manager = GetConflictManager();
    const STL::String source = SourcePath();
    const STL::String shortcut = ShortcutPath();
    InstallerResult result;
    // Asks the manager, not the disk: a source that this installation has yet to write may not
    // exist now, but it counts if the manager expects it after this pass.
    if (manager.GetObjectTypeAfterPass(CurrentPass(), source.c_str()) != File::kPathNone) {
        FoldResult(result, manager.AddFileOptional(CurrentPass(), shortcut.c_str(), &uninstall, conflict, optional));
    } else {
        FoldResult(result, InstallerResult{kResultError,
                                           FormatLocalizedMessage("{CouldntCreateShortcut%s}", ToPosixPath(shortcut)) +
                                               FormatLocalizedMessage(" {File%sNotFound}", LastComponent(source))});
    }
    // Turns warnings and errors into success but leaves the text in place; a plain message keeps
    // its code. The shortcut may then be unregistered, which Postflight tests for.
    if (optional && result.code > kResultMessage) result.code = kResultSuccess;
    return result;
}

InstallerResult CreateShortcut::Execute() { return {}; }

InstallerResult CreateShortcut::Postflight()
{
    if (IsSkipped()) return {};
    ConflictManager& manager = GetConflictManager();
    const STL::String source = SourcePath();
    const STL::String shortcut = ShortcutPath();
    // An optional shortcut that the conflict check did not register.
    if (optional && !manager.WillFileBeCreated(CurrentPass(), shortcut.c_str())) return {};
    // A later pass owns the path.
    if (manager.IsChangedInLaterPass(CurrentPass(), shortcut.c_str())) return {};
    // Now the disk itself is asked, since the shortcut is about to be made. An optional shortcut
    // that was registered also gets this warning when its source is absent.
    if (File::GetPathType(source.c_str()) == File::kPathNone)
        return InstallerResult{kResultWarning,
                               FormatLocalizedMessage("{CouldntCreateShortcut%s} ", shortcutName) +
                                   FormatLocalizedMessage("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                                          ToPosixPath(source))};
    InstallerResult result;
    FoldResult(result, InstallerCreateShortcut(source.c_str(), shortcut.c_str(), tooltip.c_str()));
    // An error from the platform is lowered to a warning and keeps its text, so a shortcut that
    // cannot be made does not count as an error of the installation.
    if (result.code > kResultWarning) result.code = kResultWarning;
    return result;
}

}  // namespace Corvalde::Installer
