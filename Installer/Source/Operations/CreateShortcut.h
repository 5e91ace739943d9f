// create_shortcut: a shortcut in the current target folder to a file or
// folder below one of three origin folders.
//
// The conflict check registers the shortcut's path with the conflict
// manager like any created file, so that it is rolled back and listed in
// the uninstall data; the manager makes it as an empty file. The postflight
// phase, after the pass has been committed, has the application replace
// that file with the shortcut itself. A shortcut that cannot be written is
// only ever a warning.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/ConflictResolution.h"
#include "Engine/UninstallInfo.h"
#include "Operations/OperationFramework.h"

namespace Corvalde::Installer {

class CreateShortcut : public FileOperation {
public:
    enum Origin : int32_t {
        kSource = 0,     // the current source folder
        kUser = 1,       // the product's install folder
        kUninstall = 2,  // the installed product's uninstall location
    };

    static const AttributeEntry<AttributeHandler<CreateShortcut>> kAttributes[];

    InstallerResult Validate() override;
    InstallerResult CalculateDiskSpaceAndInstallDuration() override;
    InstallerResult ConflictCheck() override;
    InstallerResult Execute() override;
    InstallerResult Postflight() override;

    // "source", "user" or "uninstall", exactly; anything else keeps the
    // origin and is an error.
    InstallerResult SetOrigin(const char* value);
    InstallerResult SetPath(const char* value);
    InstallerResult SetShortcutName(const char* value);
    InstallerResult SetTooltip(const char* value);
    InstallerResult SetIsDesktopShortcut(const char* value);
    InstallerResult SetOptional(const char* value);
    InstallerResult SetConflict(const char* value);
    InstallerResult SetUninstall(const char* value);

    // What the shortcut points to, below the origin folder.
    STL::String path;
    // Where the shortcut goes, below the target folder.
    STL::String shortcutName;
    // Handed to the application, which may not show it.
    STL::String tooltip;
    // Left out in both phases while the installer's shortcut switch is off.
    bool isDesktopShortcut = false;
    // A missing target or a refused path is no failure: nothing is made.
    bool optional = false;
    int32_t origin = kSource;
    UninstallInfo uninstall;
    ConflictResolution conflict;

private:
    STL::String SourcePath() const;
    STL::String ShortcutPath() const;
    bool IsSkipped() const;
};

}  // namespace Corvalde::Installer
