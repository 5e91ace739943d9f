// Installer data inside archives: display names of archives for messages,
// and where a named data file lives inside an archive.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Quarry {
class Archive;
}

namespace Corvalde::Installer {

// "<any>" for null; the archive's file name, or "<unknown>" when the
// archive library cannot tell. Never fails.
STL::String GetArchiveDisplayName(Quarry::Archive* archive);

// The path inside the archive of a named installer data file, or empty
// text when the archive holds none of its candidate paths.
STL::String FindInstallerDataInArchive(Quarry::Archive* archive, const char* name);

// The application installs its full lookup here; null restores the
// built-in one.
using InstallerDataFinder = STL::String (*)(Quarry::Archive* archive, const char* name);
InstallerDataFinder SetInstallerDataFinder(InstallerDataFinder finder);

}  // namespace Corvalde::Installer
