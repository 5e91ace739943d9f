// The archives named by --open and --view, shared by the command groups
// that search the open archives.
#pragma once

#include <vector>

#include "Quarry/Archive.h"
#include "ToolFrame.h"

namespace Toolframe {

// Takes --open/--view out of args (the rest goes to rest) and opens them,
// after the ones given before the group; false after printing the error.
bool OpenArchiveOptions(const Arguments& args, Arguments& rest, std::vector<ArchiveHandle>& handles);
void CloseArchiveHandles(std::vector<ArchiveHandle>& handles);

}  // namespace Toolframe
