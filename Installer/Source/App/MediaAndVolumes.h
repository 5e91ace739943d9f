// The process's file-creation mask and the size of the volume it works on.
#pragma once

#include <cstdint>

namespace Corvalde::Installer {

// Leaves the user's mask in place, so that nothing the installer creates is
// opened wider than the user allows, and returns it. Start-up calls it
// first.
uint32_t ClearFileCreationMask();

// The total capacity in bytes of the volume that holds path; a path that
// does not exist is cut at its last "/" until what is left does. 0 when
// nothing of it can be had.
uint64_t GetVolumeSizeOfPath(const char* path);
// The same for the working directory; after start-up that is the boot
// volume.
uint64_t GetWorkingVolumeSize();

}  // namespace Corvalde::Installer
