// The progress lines that announce each group of files of one extension.
#pragma once

#include "Corvalde/Sys/Allocator_STL.h"

namespace Corvalde::Installer::PatchList {

// When extension differs from lastExtension (case ignored), it becomes the
// last one and message the escaped "{Migrating%sInto%s}" (migrating) or
// "{Installing%sInto%s}" text of the extension's meaning and the file name
// of archivePath; false, nothing changed, for the same extension.
bool MakeProgressMessage(bool migrating, const char* extension, STL::String& lastExtension, const char* archivePath,
                         STL::String& message);

}  // namespace Corvalde::Installer::PatchList
