// The two blocks of a patch's install script that delete files: what the
// patch archive's delete list names, and the left-over temporary files of
// the product folder.
//
// 1. A delete-list name becomes a delete element relative to the user's
//    product folder, so it must stay inside it: relative, no drive, no ".."
//    that climbs out, no symbol braces, and no existing component below the
//    folder may be a symbolic link. Other names are skipped with a warning.
// 2. The left-over walk never follows a link: a linked folder is not
//    entered and a link is never listed, whatever its name.
// 3. A walked name with "{" or "}" is skipped with a log line: the engine
//    would expand it into another path.
#pragma once

#include <cstdint>
#include <string>

#include "Corvalde/Sys/File.h"
#include "Engine/InstallerResult.h"
#include "Engine/LineWriter.h"
#include "Patch/PatchSettings.h"

namespace Corvalde::Installer {

class ScriptOutput;

// The context of one folder of the left-over walk.
struct LeftoverWalk {
    bool (*filter)(const char* path);  // null accepts every file
    ScriptOutput* output;
    std::string folder;    // full path, "/" form
    std::string relative;  // the same below the walk's start
    // Three values: full path, relative path (both escaped installer form)
    // and the size's low 32 bits; null lists nothing.
    const char* lineFormat;
    int32_t depth;  // folder levels that may still be entered
};

// The callback of File::EnumerateDirectory over a LeftoverWalk; always true.
bool CollectLeftoverFileEntry(const File::DirectoryEntry* entry);

// True when name, joined to folder ("/" form, ending in "/"), stays inside
// it: see point 1.
bool IsConfinedDeleteName(const std::string& folder, const STL::String& name);

namespace PatchList {

// targetFolder: the product folder in installer form, ending in "\".
InstallerResult WriteHardDiskRemovalSection(LineWriter& writer, const PatchSettings& settings,
                                            const STL::String& targetFolder);

}  // namespace PatchList

}  // namespace Corvalde::Installer
