// The element lines of the uninstall data file that both of its writers
// share: the declaration and one line per created file or folder.
//
// Lines are joined from escaped parts with no length limit: escaping can
// make a legal path five times longer, and a cut line would leave a file
// that no later update can read.
#pragma once

#include <cstddef>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Engine/UninstallInfo.h"

namespace Corvalde::Installer {

inline constexpr char kUninstallXMLDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// text with the markup characters escaped, appended to out.
void AppendEscapedXML(STL::String& out, const char* text, std::size_t length);

// "<uninstall_file path="P" ATTRS />" with P in "/" form and escaped; a
// path holding ".lnk" is marked optional="1" unless its attributes already
// say. A null info counts as normal.
STL::String BuildUninstallFileLine(const STL::String& path, const UninstallInfo* info);
// "<uninstall_folder path="P" ATTRS />" the same way.
STL::String BuildUninstallFolderLine(const STL::String& path, const UninstallInfo* info);

// The files in map order, then the folders, leaving out those of type
// skip; the worst write result (the later of equals).
InstallerResult WriteUninstallEntries(LineWriter& writer, const ConflictManager::UninstallMap& files,
                                      const ConflictManager::UninstallMap& folders);

}  // namespace Corvalde::Installer
