// The parsed "conflict" attribute: what to do when something already stands
// at a path that an operation creates.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

struct ConflictResolution {
    enum Mode : int32_t {
        kWarn = 0,
        kAlreadyInstalled = 1,
        kReplace = 2,
        kOverlayFolders = 3,
    };

    int32_t mode = kWarn;
    // The text after the first "/": when not empty, the message of the
    // warning or error the mode produces. It is shown as it stands, never
    // used as a format.
    STL::String argument;

    // An unknown keyword still leaves a usable value (mode "warn" with the
    // argument) and reports code 3.
    static InstallerResult Parse(ConflictResolution& out, const char* text);
    // The verdict for overwriting an existing file at path (installer form).
    static InstallerResult ReplaceFile(const ConflictResolution& resolution, const char* path, bool readOnly);
    // "replace" with an empty argument, for the whole run.
    static const ConflictResolution& Replace();
    // "{%sAlreadyInstalled}" with the product's display name, or the
    // argument when there is one.
    static InstallerResult AlreadyInstalled(const ConflictResolution& resolution);
};

}  // namespace Corvalde::Installer
