// Where the repack targets register and write their items: the current
// pass, and the item's name below the target folder.
#pragma once

#include <cstdint>

#include "Engine/InstallerState.h"

namespace Corvalde::Installer::RepackTargetPaths {

inline uint32_t CurrentPass() { return static_cast<uint32_t>(GetInstallerState().passNumber); }

inline STL::String ItemPath(const char* name)
{
    STL::String path = GetInstallerState().targetPath;
    path += name != nullptr ? name : "";
    return path;
}

}  // namespace Corvalde::Installer::RepackTargetPaths
