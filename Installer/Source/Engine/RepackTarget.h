// Where repack output goes: a plain file, a resource fork or an archive.
//
// The engine holds the current target in InstallerState; the repack
// pipeline makes the targets and adds their other operations to this class.
#pragma once

#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class RepackTarget {
public:
    virtual ~RepackTarget() = default;

    // Ends the target's use (an archive target finishes its pending jobs and
    // its archive first) and disposes of the target object itself: the
    // caller must not touch the pointer afterwards.
    virtual InstallerResult ReleaseTarget() = 0;
};

}  // namespace Corvalde::Installer
