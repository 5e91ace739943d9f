// How the uninstall data treats one installed file or folder.
//
// Script operations own their instances; two program-wide ones live for the
// whole run. The conflict manager keeps pointers to them, reads only the
// type, and never owns them.
#pragma once

#include <cstdint>

#include "Corvalde/Sys/Allocator_STL.h"
#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class UninstallInfo {
public:
    enum Type : uint32_t {
        kNormal = 0,
        kSkip = 1,
        kDefer = 2,
        kRecursive = 3,
    };

    explicit UninstallInfo(uint32_t type = kNormal) : type(type) {}

    // The default of every record (type 0).
    static UninstallInfo* Normal();
    // What the uninstall-data operations register their own files with (type 2).
    static UninstallInfo* Defer();

    // "normal", "skip", "defer" or "recursive", matched exactly; any other
    // text leaves the type normal and is an error. The caller expands it.
    InstallerResult SetUninstallType(const char* text);
    // A message belongs to a recursively removed folder only.
    InstallerResult ValidateForFolder() const;
    // Files are never removed recursively and carry no message.
    InstallerResult ValidateForFile() const;
    // The type's attributes of an uninstall line ("type="defer"", say), the
    // message escaped; empty for a normal entry.
    STL::String GetXMLAttributes() const;

    uint32_t type;
    // What the uninstaller asks before it removes a recursive folder.
    STL::String optionMessage;
};

}  // namespace Corvalde::Installer
